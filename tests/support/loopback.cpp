/*
 * Gives tests loopback sockets: ports that are free now, found by binding, a one-shot UDP sender,
 * and TcpRelay, whose constructor listens on a kernel-chosen port and starts a thread running Run
 * until the destructor asks it to stop. Run polls the listener and both ends of every link in 20
 * ms turns and copies what arrives; the setters only set flags that Run reads, so each acts on the
 * next data that passes.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

namespace zabrn::test {

namespace {

// The port is given in host order; 0 lets bind choose a free ephemeral port.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A client's packet that asks for COMMIT alone (the MariaDB protocol: three bytes of length,
// a sequence number, the command COM_QUERY and the text).
bool IsCommit(const char* data, ssize_t size) {
    constexpr char kText[] = "COMMIT";
    // sizeof counts the terminating NUL, so the payload is the command byte plus six letters, 1 +
    // 7 - 1 = 7, and the packet must be 4 + 7 = 11 bytes.
    constexpr ssize_t kPayload = 1 + sizeof kText - 1;
    // The three-byte little-endian length must read 7, 0, 0; the sequence number in byte 3 is not
    // checked, and byte 4 must be COM_QUERY (3).
    if (size != 4 + kPayload || data[0] != kPayload || data[1] != 0 || data[2] != 0 || data[4] != 3) return false;
    return ::strncasecmp(data + 5, kText, sizeof kText - 1) == 0;
}

}  // namespace

int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free UDP port");
    ::close(fd);
    return ntohs(a.sin_port);
}

int FreeTcpPort() {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    constexpr int kLowest = 10000;
    // With a low end of 32768, candidates run from 10000 to 32767; a low end of 11000 or less
    // leaves too few and throws.
    if (ephemeralLow <= kLowest + 1000) throw std::runtime_error("no port range below the ephemeral ports");
    std::minstd_rand pick(std::random_device{}());
    std::uniform_int_distribution<int> port(kLowest, ephemeralLow - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const int candidate = port(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // Without SO_REUSEADDR the bind fails while anything holds the port, a listener or
        // a connection in TIME_WAIT alike.
        const sockaddr_in a = Loopback(candidate);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return candidate;
    }
    throw std::runtime_error("no free TCP port");
}

void SendUdp(int port, std::string_view datagram) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = Loopback(port);
    const bool sent = fd >= 0 && ::sendto(fd, datagram.data(), datagram.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
                                     static_cast<ssize_t>(datagram.size());
    if (fd >= 0) ::close(fd);
    if (!sent) throw std::runtime_error("sendto failed");
}

TcpRelay::TcpRelay(int serverPort) : serverPort_(serverPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen for the TCP relay");
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TcpRelay::CutAtAnswerTo(std::string text) {
    std::lock_guard lock(cutLock_);
    cutAnswerTo_ = std::move(text);
}

TcpRelay::~TcpRelay() {
    // Run sees the stop within one 20 ms poll; listen_ is closed only after join, so the thread
    // never polls a closed descriptor.
    thread_.request_stop();
    thread_.join();
    ::close(listen_);
}

void TcpRelay::Run(std::stop_token stop) {
    struct Link {
        int client, server;  // -1 once closed (poll skips it)
        bool cut = false;
        bool cutAtAnswer = false;  // cut once the server answers
    };
    std::vector<Link> links;
    const auto shut = [](int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    const auto end = [&](Link& link) {
        shut(link.client);
        shut(link.server);
    };
    while (!stop.stop_requested()) {
        // Entry 0 is the listener, entries 1+2i and 2+2i are links[i]'s client and server; a
        // closed end appears as -1, which poll ignores.
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        for (const Link& link : links) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in a = Loopback(serverPort_);
            if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                links.push_back({client, server});
            } else {
                if (client >= 0) ::close(client);
                if (server >= 0) ::close(server);
            }
        }
        // (fds.size() - 1) / 2 is the number of links when poll ran; a link accepted this turn
        // sits past them and is first polled next turn.
        for (std::size_t i = 0; i < (fds.size() - 1) / 2; ++i) {  // the links polled
            Link& link = links[i];
            for (const bool fromServer : {false, true}) {
                const pollfd& p = fds[1 + 2 * i + (fromServer ? 1 : 0)];
                int& from = fromServer ? link.server : link.client;
                if (from < 0 || from != p.fd || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                // A result of 0 or less means the side ended or failed; on a cut link only that
                // side is closed, so the other, the server's session included, stays open until it
                // ends as well.
                if (n <= 0) {
                    if (link.cut)
                        shut(from);  // the other side never hears of it
                    else
                        end(link);
                    continue;
                }
                // The flag is cleared at the first match, so one COMMIT on one link is swallowed;
                // only a read holding exactly that packet matches.
                if (!fromServer && swallowCommit_ && IsCommit(buffer, n)) {
                    swallowCommit_ = false;
                    link.cut = true;
                }
                if (!fromServer) {
                    std::lock_guard lock(cutLock_);
                    // The text is sought within one read of client bytes, and clearing it marks
                    // only the first link that sends it.
                    if (!cutAnswerTo_.empty() &&
                        std::string_view(buffer, static_cast<std::size_t>(n)).find(cutAnswerTo_) != std::string_view::npos) {
                        cutAnswerTo_.clear();
                        link.cutAtAnswer = true;
                    }
                }
                // The statement itself was forwarded, as cut is set only when the server's first
                // bytes arrive: the server runs it, and its answer and all later traffic are
                // dropped.
                if (fromServer && link.cutAtAnswer) link.cut = true;
                if (link.cut || (fromServer && drop_)) continue;
                const int to = fromServer ? link.client : link.server;
                for (ssize_t done = 0; done < n;) {
                    // MSG_NOSIGNAL keeps a peer that is gone from raising SIGPIPE; a failed send
                    // drops the rest of this chunk but leaves the link open.
                    const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    done += w;
                }
            }
        }
        std::erase_if(links, [](const Link& link) { return link.client < 0 && link.server < 0; });
    }
    for (auto& link : links) end(link);
}

}  // namespace zabrn::test
