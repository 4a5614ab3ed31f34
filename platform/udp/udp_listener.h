// A syslog listener: one UDP socket on all local IPv4 addresses, read on the thread of the
// Qt event loop that owns it. Every wake-up reads the datagrams that are queued (in batches,
// up to a bound so that the loop stays responsive) and hands each one over with its
// sender's address. A datagram longer than the buffer size is discarded without a trace.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

class QSocketNotifier;

namespace zabrn {

class UdpListener : public QObject {
public:
    // data: the datagram's bytes; sender: its IPv4 address, high byte first.
    using Handler = std::function<void(std::string_view data, std::uint32_t sender)>;

    explicit UdpListener(Handler handler, QObject* parent = nullptr);
    ~UdpListener() override;

    // Binds and starts reading. Throws std::runtime_error with the reason: "Could not bind
    // socket. Address and port are already in use." when the port is taken.
    void Activate(std::uint16_t port, int bufferSize);
    void Deactivate();
    bool Active() const { return fd_ >= 0; }
    // The bound port (useful after Activate(0)).
    std::uint16_t LocalPort() const;
    // Datagrams discarded because they were longer than the buffer.
    std::uint64_t Discarded() const { return discarded_; }

private:
    void ReadPending();

    Handler handler_;
    int fd_ = -1;
    std::size_t bufferSize_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<char> buffers_;
    std::uint64_t discarded_ = 0;
};

}  // namespace zabrn
