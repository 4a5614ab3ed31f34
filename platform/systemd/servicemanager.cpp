#include "servicemanager.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zabrn::systemd {

namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kServiceInterface = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Each manager's connection is named by a count, so that several managers may be open at
// once and each closes its own.
std::atomic<unsigned> privateConnections{0};
// The longest pause between two looks at a change under way.
constexpr std::uint32_t kLongestWaitHintMs = 1000;

QString ErrorText(const QDBusError& error) {
    return error.message().isEmpty() ? error.name() : error.message();
}

QStringList ToQt(const std::vector<std::string>& units) {
    QStringList list;
    for (const std::string& unit : units) list << QString::fromStdString(unit);
    return list;
}

std::chrono::milliseconds TimeoutFromUSec(std::uint64_t usec) {
    if (usec == 0 || usec == std::numeric_limits<std::uint64_t>::max()) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

using Clock = std::chrono::steady_clock;

// The system bus's address, found as libdbus finds it.
std::string SystemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

// A value of a D-Bus address with its %XX escapes decoded.
std::string Unescape(std::string_view value) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && digit(value[i + 1]) >= 0 && digit(value[i + 2]) >= 0) {
            out += static_cast<char>(digit(value[i + 1]) * 16 + digit(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// One entry of a D-Bus address, "kind:key=value,key=value": its kind and its values, with
// their %XX escapes decoded.
struct AddressEntry {
    std::string kind;
    std::map<std::string, std::string, std::less<>> values;

    const std::string* Value(std::string_view key) const {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

AddressEntry ParseEntry(std::string_view entry) {
    AddressEntry parsed;
    const std::size_t colon = entry.find(':');
    parsed.kind = entry.substr(0, colon);
    entry = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos)
            parsed.values.emplace(std::string(pair.substr(0, equals)), Unescape(pair.substr(equals + 1)));
    }
    return parsed;
}

// A socket address that an entry names.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The sockets that an entry of kind unix, tcp or nonce-tcp names, in the order in which the
// bus library tries them: "unix:path=..." or "unix:abstract=...", or each address of
// "tcp:host=...,port=...[,family=ipv4|ipv6]" (host "localhost" when none is given). None
// for an entry that the library cannot connect to.
std::vector<Endpoint> EndpointsOf(const AddressEntry& entry) {
    std::vector<Endpoint> endpoints;
    if (entry.kind == "unix") {
        const std::string* path = entry.Value("path");
        const std::string* abstract = entry.Value("abstract");
        const std::string* name = path ? path : abstract;
        Endpoint endpoint;
        auto& where = reinterpret_cast<sockaddr_un&>(endpoint.address);
        if (!name || name->size() > sizeof where.sun_path - 1) return endpoints;
        where.sun_family = AF_UNIX;
        // An abstract name begins with a zero byte and has no end marker.
        name->copy(where.sun_path + (path ? 0 : 1), name->size());
        endpoint.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + 1);
        endpoints.push_back(endpoint);
        return endpoints;
    }
    const std::string* host = entry.Value("host");
    const std::string* port = entry.Value("port");
    const std::string* family = entry.Value("family");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = !family ? AF_UNSPEC : *family == "ipv4" ? AF_INET : *family == "ipv6" ? AF_INET6 : -1;
    addrinfo* found = nullptr;
    if (!port || hints.ai_family < 0 ||
        ::getaddrinfo(host ? host->c_str() : "localhost", port->c_str(), &hints, &found) != 0)
        return endpoints;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Endpoint endpoint;
        std::memcpy(&endpoint.address, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof endpoint.address));
        endpoint.length = a->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

// The method call Hello that registers a connection on a bus, as the bus reads it.
std::string HelloMessage() {
    std::string m("l\1\0\1", 4);  // little endian, a method call, no flags, version 1
    const auto pad = [&m](std::size_t to) { m.append((to - m.size() % to) % to, '\0'); };
    const auto u32 = [&](std::uint32_t value) {
        pad(4);
        for (int shift = 0; shift < 32; shift += 8) m += static_cast<char>((value >> shift) & 0xff);
    };
    const auto field = [&](char code, char type, std::string_view value) {
        pad(8);
        m += code;
        m += std::string("\1", 1) + type + std::string(1, '\0');
        u32(static_cast<std::uint32_t>(value.size()));
        m.append(value);
        m += '\0';
    };
    u32(0);  // no body
    u32(1);  // serial
    u32(0);  // the length of the header fields, set below
    const std::size_t fields = m.size();
    field(1, 'o', "/org/freedesktop/DBus");
    field(2, 's', "org.freedesktop.DBus");
    field(3, 's', "Hello");
    field(6, 's', "org.freedesktop.DBus");
    const auto length = static_cast<std::uint32_t>(m.size() - fields);
    for (int i = 0; i < 4; ++i) m[fields - 4 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    pad(8);
    return m;
}

// How a look at a bus ended: it answered; it did not answer in time; or it refused, closed
// or could not be reached, which QtDBus tells in its own words.
enum class BusAnswer { Answered, Silent, Failed };

// Waits until the socket is ready for events; false when the deadline has passed first.
bool Ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd what{fd, events, 0};
        const int n = ::poll(&what, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n != 0 && !(n < 0 && errno == EINTR)) return true;  // an error shows in the next call
    }
}

// Reads from the socket into text until complete says so.
template <typename Complete>
BusAnswer Receive(int fd, std::string& text, Clock::time_point deadline, Complete complete) {
    while (!complete()) {
        if (!Ready(fd, POLLIN, deadline)) return BusAnswer::Silent;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return BusAnswer::Failed;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return BusAnswer::Answered;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Connects a new socket (fd) to the endpoint within the deadline: Answered when it is
// connected, Silent when the deadline passed first, Failed when the connection was refused.
BusAnswer Connect(const Endpoint& endpoint, Clock::time_point deadline, int& fd) {
    fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return BusAnswer::Failed;
    const auto* where = reinterpret_cast<const sockaddr*>(&endpoint.address);
    BusAnswer answer = BusAnswer::Failed;
    for (;;) {
        if (::connect(fd, where, endpoint.length) == 0) return BusAnswer::Answered;
        if (errno == EINPROGRESS || errno == EINTR) {
            // Under way (TCP): done when the socket can be written to, or failed.
            int error = 0;
            socklen_t length = sizeof error;
            if (!Ready(fd, POLLOUT, deadline))
                answer = BusAnswer::Silent;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                return BusAnswer::Answered;
            break;
        }
        // A full backlog of a Unix socket makes room as the bus accepts.
        if (errno != EAGAIN) break;
        if (Clock::now() >= deadline) {
            answer = BusAnswer::Silent;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    fd = -1;
    return answer;
}

// Goes through the start of a connection on the socket as a client of the bus does, after
// the nonce that a nonce-tcp bus asks for first: the authentication and, once the bus takes
// it, the Hello; waits for the bus's answer to each. A bus that answers the authentication
// otherwise (over TCP it asks for another way) has answered; the bus library goes on.
BusAnswer AskBus(int fd, std::string_view nonce, Clock::time_point deadline) {
    std::string uid;
    for (const char digit : std::to_string(::getuid())) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(digit));
        uid += hex;
    }
    std::string text;
    if (!SendAll(fd, std::string(nonce) + std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n"))
        return BusAnswer::Failed;
    const BusAnswer authenticated = Receive(fd, text, deadline, [&] { return text.find("\r\n") != std::string::npos; });
    if (authenticated != BusAnswer::Answered || !text.starts_with("OK ")) return authenticated;
    text.clear();
    if (!SendAll(fd, "BEGIN\r\n" + HelloMessage())) return BusAnswer::Failed;
    // The fixed part of the reply's header is enough to know that the bus answers.
    return Receive(fd, text, deadline, [&] { return text.size() >= 16; });
}

// The 16 bytes of a nonce-tcp entry's noncefile; false when they cannot be read, and the
// bus library passes over the entry.
bool ReadNonce(const AddressEntry& entry, std::string& nonce) {
    const std::string* file = entry.Value("noncefile");
    if (!file) return false;
    std::ifstream in(*file, std::ios::binary);
    nonce.assign(16, '\0');
    return in.read(nonce.data(), 16) && in.gcount() == 16;
}

// Throws when the bus at address takes connections and does not answer them within
// timeout. QtDBus waits for a bus's answers with no bound, in the one thread that all its
// connections share, so a bus that never answers would hold every D-Bus call of this
// process; such a bus is never handed to it. The entries are tried in order as the bus
// library tries them, and the first one that takes the connection decides. A bus of a kind
// that cannot be connected to here (unixexec:, autolaunch:, launchd:, ...) could not be
// given up, and is refused at once. A bus that cannot be reached, refuses or closes is left
// to QtDBus, which tells why in its own words.
void AwaitBus(const std::string& address, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string_view entries = address;
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(';');
        const AddressEntry entry = ParseEntry(entries.substr(0, semicolon));
        entries = semicolon == std::string_view::npos ? std::string_view() : entries.substr(semicolon + 1);
        if (entry.kind != "unix" && entry.kind != "tcp" && entry.kind != "nonce-tcp")
            throw std::runtime_error("The bus at " + address + " cannot be used: a bus of the kind \"" + entry.kind +
                                     "\" cannot be given up when it does not answer; give a unix:, tcp: or "
                                     "nonce-tcp: address");
        std::string nonce;
        if (entry.kind == "nonce-tcp" && !ReadNonce(entry, nonce)) continue;
        for (const Endpoint& endpoint : EndpointsOf(entry)) {
            int fd = -1;
            BusAnswer answer = Connect(endpoint, deadline, fd);
            if (answer == BusAnswer::Answered) {
                answer = AskBus(fd, nonce, deadline);
                ::close(fd);
                if (answer != BusAnswer::Silent) return;
            }
            if (answer == BusAnswer::Silent)
                throw std::runtime_error("The bus at " + address + " did not answer within " +
                                         std::to_string(timeout.count()) + " ms");
        }
    }
}

class BusServiceManager : public ServiceManager {
public:
    // name: the connection's own name, closed with it; timeout: the bound of each call.
    BusServiceManager(QDBusConnection bus, QString name, std::chrono::milliseconds timeout)
        : bus_(std::move(bus)), name_(std::move(name)), timeout_(timeout) {}
    ~BusServiceManager() override { QDBusConnection::disconnectFromBus(name_); }

    void Reload() override { CallManager(QStringLiteral("Reload"), {}, std::max(timeout_, kReloadTimeout)); }
    void EnableUnitFiles(const std::vector<std::string>& units) override {
        // Persistent (not under /run), and no replacing of links that point elsewhere.
        CallManager(QStringLiteral("EnableUnitFiles"), {ToQt(units), false, false});
    }
    void DisableUnitFiles(const std::vector<std::string>& units) override {
        CallManager(QStringLiteral("DisableUnitFiles"), {ToQt(units), false});
    }

    std::string LoadUnit(const std::string& unit) override {
        const QString path = UnitPath(unit);
        // systemd loads a stub for any name; a unit without a file reads "not-found".
        if (Property(path, kUnitInterface, QStringLiteral("LoadState")).toString() == QLatin1String("not-found"))
            throw std::runtime_error("Unit " + unit + " not found.");
        return path.toStdString();
    }

    void StartUnit(const std::string& unit) override {
        const QString state = Property(UnitPath(unit), kUnitInterface, QStringLiteral("ActiveState")).toString();
        if (state == QLatin1String("active") || state == QLatin1String("reloading"))
            throw std::runtime_error("Unit " + unit + " is running already.");
        CallManager(QStringLiteral("StartUnit"), {QString::fromStdString(unit), QStringLiteral("replace")});
    }

    void StopUnit(const std::string& unit) override {
        CallManager(QStringLiteral("StopUnit"), {QString::fromStdString(unit), QStringLiteral("replace")});
    }

    UnitStatus QueryUnit(const std::string& unitPath) override {
        const QString path = QString::fromStdString(unitPath);
        const QVariantMap unit = AllProperties(path, kUnitInterface);
        const QVariantMap service = AllProperties(path, kServiceInterface);
        // Job is (job id, job path); id 0 when no job is queued or running.
        uint jobId = 0;
        const QVariant job = unit.value(QStringLiteral("Job"));
        if (job.canConvert<QDBusArgument>()) {
            const QDBusArgument argument = job.value<QDBusArgument>();
            QDBusObjectPath jobPath;
            argument.beginStructure();
            argument >> jobId >> jobPath;
            argument.endStructure();
        }
        return StatusFromProperties(unit.value(QStringLiteral("ActiveState")).toString().toStdString(), jobId != 0,
                                    service.value(QStringLiteral("TimeoutStartUSec")).toULongLong(),
                                    service.value(QStringLiteral("TimeoutStopUSec")).toULongLong());
    }

private:
    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments, std::chrono::milliseconds timeout) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
        call.setArguments(arguments);
        const QDBusMessage reply =
            bus_.call(call, QDBus::Block, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX)));
        if (reply.type() == QDBusMessage::ErrorMessage)
            throw std::runtime_error(ErrorText(QDBusError(reply)).toStdString());
        return reply;
    }
    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments) {
        return Call(path, interface, method, arguments, timeout_);
    }
    QDBusMessage CallManager(const QString& method, const QVariantList& arguments) {
        return Call(kManagerPath, kManagerInterface, method, arguments);
    }
    QDBusMessage CallManager(const QString& method, const QVariantList& arguments, std::chrono::milliseconds timeout) {
        return Call(kManagerPath, kManagerInterface, method, arguments, timeout);
    }
    QString UnitPath(const std::string& unit) {
        const QDBusMessage reply = CallManager(QStringLiteral("LoadUnit"), {QString::fromStdString(unit)});
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    QVariant Property(const QString& path, const QString& interface, const QString& name) {
        const QDBusMessage reply = Call(path, kProperties, QStringLiteral("Get"), {interface, name});
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    QVariantMap AllProperties(const QString& path, const QString& interface) {
        const QDBusMessage reply = Call(path, kProperties, QStringLiteral("GetAll"), {interface});
        return qdbus_cast<QVariantMap>(reply.arguments().value(0));
    }

    QDBusConnection bus_;
    QString name_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

UnitStatus StatusFromProperties(const std::string& activeState, bool jobPending, std::uint64_t timeoutStartUSec,
                                std::uint64_t timeoutStopUSec) {
    UnitStatus status;
    if (activeState == "activating")
        status.state = UnitState::StartPending;
    else if (activeState == "deactivating")
        status.state = UnitState::StopPending;
    else if (activeState == "active" || activeState == "reloading")
        status.state = UnitState::Running;
    else
        status.state = UnitState::Stopped;
    status.startTimeout = TimeoutFromUSec(timeoutStartUSec);
    status.stopTimeout = TimeoutFromUSec(timeoutStopUSec);
    status.activeState = activeState;

    const bool pending =
        jobPending || status.state == UnitState::StartPending || status.state == UnitState::StopPending;
    if (pending) {
        status.checkPoint = 1;
        // The change under way leads away from where the unit stands.
        const std::chrono::milliseconds timeout =
            status.state == UnitState::Stopped || status.state == UnitState::StartPending ? status.startTimeout
                                                                                          : status.stopTimeout;
        status.waitHint = timeout.count() == 0
                              ? kLongestWaitHintMs
                              : static_cast<std::uint32_t>(
                                    std::min<std::int64_t>(timeout.count() / 10, kLongestWaitHintMs));
    }
    return status;
}

std::unique_ptr<ServiceManager> ConnectServiceManager(const std::string& busAddress, std::chrono::milliseconds timeout) {
    const std::string address = busAddress.empty() ? SystemBusAddress() : busAddress;
    AwaitBus(address, timeout);
    const QString name = QStringLiteral("zabrn-systemd-%1").arg(++privateConnections);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
    if (!bus.isConnected()) {
        const std::string error = ErrorText(bus.lastError()).toStdString();
        QDBusConnection::disconnectFromBus(name);
        throw std::runtime_error(error);
    }
    return std::make_unique<BusServiceManager>(std::move(bus), name, timeout);
}

}  // namespace zabrn::systemd
