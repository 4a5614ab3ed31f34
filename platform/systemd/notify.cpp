/*
 * Tells the service manager that this service is ready by sending one READY=1 datagram to the Unix
 * socket that $NOTIFY_SOCKET names; returns an error text, or empty when the datagram was sent or
 * there is nothing to notify.
 */
#include "systemd/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zabrn::systemd {

std::string NotifyReady() {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0') return {};
    const std::string_view name(socketName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@'))
        return "NOTIFY_SOCKET names no socket: " + std::string(name);
    name.copy(address.sun_path, name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract name has no end marker
    // A path counts its zero terminator and an abstract name does not: "/run/x" (6 bytes) gives
    // offset+7, "@x" gives offset+2.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    constexpr std::string_view kReady = "READY=1";
    const bool sent = ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                               length) == static_cast<ssize_t>(kReady.size());
    // errno is read before close, which could overwrite it.
    const std::string reason = sent ? std::string() : std::strerror(errno);
    ::close(fd);
    return reason;
}

}  // namespace zabrn::systemd
