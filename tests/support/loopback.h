// Loopback for tests: a UDP or TCP port that is free now, and one datagram sent to it; a TCP
// relay that can lose a server's answers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zabrn::test {

int FreeUdpPort();
// A TCP port of the loopback address that nothing holds now, for a server that a test starts.
// It lies below the kernel's range of ephemeral ports, so that the client connections of
// other tests running meanwhile cannot take it before the server binds it.
int FreeTcpPort();
void SendUdp(int port, std::string_view datagram);

// Carries every TCP connection made to Port() (loopback) to the server's loopback port, byte
// for byte, the way a network would. While answers are dropped, what the server sends is thrown
// away; a connection that one side ends is ended on the other side too, unless it is cut.
class TcpRelay {
public:
    explicit TcpRelay(int serverPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int Port() const { return port_; }
    void DropAnswers(bool drop) { drop_ = drop; }
    // The next COMMIT that a client sends is lost, and its connection is cut from then on:
    // nothing passes either way, and the client's end of it never reaches the server, whose
    // side stays open until the server ends it, as after a network cut that the server does
    // not notice.
    void SwallowNextCommit() { swallowCommit_ = true; }
    // The next statement that a client sends with the text in it reaches the server, but its
    // answer is lost and its connection is cut from then on, as above: the server runs it
    // and keeps its session, with what the statement locked.
    void CutAtAnswerTo(std::string text);

private:
    void Run(std::stop_token stop);

    int serverPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> drop_ = false;
    std::atomic<bool> swallowCommit_ = false;
    std::mutex cutLock_;
    std::string cutAnswerTo_;  // empty: none
    std::jthread thread_;
};

}  // namespace zabrn::test
