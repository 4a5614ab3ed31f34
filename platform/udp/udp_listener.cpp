#include "udp_listener.h"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zabrn {

namespace {

constexpr int kBatch = 64;               // datagrams per recvmmsg call
constexpr int kMaxPerWakeup = 8192;      // then the event loop gets its turn again
constexpr int kSocketBuffer = 32 << 20;  // room for bursts while the loop is busy
constexpr std::size_t kLargestDatagram = 65535;

}  // namespace

UdpListener::UdpListener(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

UdpListener::~UdpListener() { Deactivate(); }

void UdpListener::Activate(std::uint16_t port, int bufferSize) {
    Deactivate();
    if (bufferSize < 0) throw std::runtime_error("Invalid receive buffer size " + std::to_string(bufferSize));
    // No UDP datagram is longer than 65,535 bytes, so a larger buffer takes all of them.
    // One byte more than the buffer lets a datagram of exactly the buffer's size through
    // and shows any longer one as truncated.
    bufferSize_ = std::min<std::size_t>(static_cast<std::size_t>(bufferSize), kLargestDatagram);
    buffers_.assign((bufferSize_ + 1) * kBatch, 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("Could not create socket: ") + std::strerror(errno));

    // Prefer a large kernel queue; as root the system limit can be passed by.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) throw std::runtime_error("Could not bind socket. Address and port are already in use.");
        throw std::runtime_error("Could not bind socket. " + std::string(std::strerror(err)) + ".");
    }
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadPending(); });
}

void UdpListener::Deactivate() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t UdpListener::LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void UdpListener::ReadPending() {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    const std::size_t slot = bufferSize_ + 1;
    int total = 0;
    while (fd_ >= 0 && total < kMaxPerWakeup) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buffers_.data() + static_cast<std::size_t>(i) * slot, slot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // EAGAIN: nothing more queued
        total += n;
        for (int i = 0; i < n && fd_ >= 0; ++i) {
            const std::size_t len = msgs[i].msg_len;
            if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || len > bufferSize_ || bufferSize_ == 0) {
                ++discarded_;
                continue;
            }
            handler_({static_cast<const char*>(iov[i].iov_base), len}, ntohl(from[i].sin_addr.s_addr));
        }
        if (n < kBatch) break;
    }
}

}  // namespace zabrn
