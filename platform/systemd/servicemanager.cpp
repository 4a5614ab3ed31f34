#include "servicemanager.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>
#include <stdexcept>

namespace zabrn::systemd {

namespace {

// The name under which a connection to an explicitly given bus is kept.
const QString kPrivateConnection = QStringLiteral("zabrn-systemd");
// Reloading waits for systemd to have read every unit file again.
constexpr int kCallTimeoutMs = 90'000;

QString ErrorText(const QDBusError& error) {
    return error.message().isEmpty() ? error.name() : error.message();
}

QStringList ToQt(const std::vector<std::string>& units) {
    QStringList list;
    for (const std::string& unit : units) list << QString::fromStdString(unit);
    return list;
}

class BusServiceManager : public ServiceManager {
public:
    explicit BusServiceManager(QDBusConnection bus, bool privateConnection)
        : bus_(std::move(bus)), private_(privateConnection) {}
    ~BusServiceManager() override {
        if (private_) QDBusConnection::disconnectFromBus(kPrivateConnection);
    }

    void Reload() override { Call(QStringLiteral("Reload"), {}); }
    void EnableUnitFiles(const std::vector<std::string>& units) override {
        // Persistent (not under /run), and no replacing of links that point elsewhere.
        Call(QStringLiteral("EnableUnitFiles"), {ToQt(units), false, false});
    }
    void DisableUnitFiles(const std::vector<std::string>& units) override {
        Call(QStringLiteral("DisableUnitFiles"), {ToQt(units), false});
    }

private:
    void Call(const QString& method, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
            QStringLiteral("org.freedesktop.systemd1.Manager"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            throw std::runtime_error(ErrorText(QDBusError(reply)).toStdString());
    }

    QDBusConnection bus_;
    bool private_;
};

}  // namespace

std::unique_ptr<ServiceManager> ConnectServiceManager(const std::string& busAddress) {
    const bool privateConnection = !busAddress.empty();
    QDBusConnection bus = privateConnection
                              ? QDBusConnection::connectToBus(QString::fromStdString(busAddress), kPrivateConnection)
                              : QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const std::string error = ErrorText(bus.lastError()).toStdString();
        if (privateConnection) QDBusConnection::disconnectFromBus(kPrivateConnection);
        throw std::runtime_error(error);
    }
    return std::make_unique<BusServiceManager>(std::move(bus), privateConnection);
}

}  // namespace zabrn::systemd
