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
#include <limits>
#include <stdexcept>

namespace zabrn::systemd {

namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kServiceInterface = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Connections to an explicitly given bus are named by a count, so that several managers
// may be open at once and each closes its own.
std::atomic<unsigned> privateConnections{0};
// Reloading waits for systemd to have read every unit file again.
constexpr int kCallTimeoutMs = 90'000;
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

class BusServiceManager : public ServiceManager {
public:
    // privateName: the name of a connection of its own, closed with it; empty for the
    // system bus's shared connection.
    BusServiceManager(QDBusConnection bus, QString privateName)
        : bus_(std::move(bus)), privateName_(std::move(privateName)) {}
    ~BusServiceManager() override {
        if (!privateName_.isEmpty()) QDBusConnection::disconnectFromBus(privateName_);
    }

    void Reload() override { CallManager(QStringLiteral("Reload"), {}); }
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
                      const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, method);
        call.setArguments(arguments);
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            throw std::runtime_error(ErrorText(QDBusError(reply)).toStdString());
        return reply;
    }
    QDBusMessage CallManager(const QString& method, const QVariantList& arguments) {
        return Call(kManagerPath, kManagerInterface, method, arguments);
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
    QString privateName_;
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

std::unique_ptr<ServiceManager> ConnectServiceManager(const std::string& busAddress) {
    if (busAddress.empty()) {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) throw std::runtime_error(ErrorText(bus.lastError()).toStdString());
        return std::make_unique<BusServiceManager>(std::move(bus), QString());
    }
    const QString name = QStringLiteral("zabrn-systemd-%1").arg(++privateConnections);
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
    if (!bus.isConnected()) {
        const std::string error = ErrorText(bus.lastError()).toStdString();
        QDBusConnection::disconnectFromBus(name);
        throw std::runtime_error(error);
    }
    return std::make_unique<BusServiceManager>(std::move(bus), name);
}

}  // namespace zabrn::systemd
