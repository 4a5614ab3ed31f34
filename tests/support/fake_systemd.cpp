#include "fake_systemd.h"

#include "support/process.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zabrn::test {

struct FakeSystemd::State {
    struct Unit {
        FakeUnit config;
        std::uint32_t job = 0;    // the id of the job under way, 0 for none
        int readsLeft = 0;        // reads of ActiveState before that job ends
        std::string jobEnd = {};  // the state it ends in
    };

    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures;
    std::map<std::string, Unit> units;
    std::uint32_t lastJob = 0;

    // A start or stop job on the unit; a unit that is there already gets none. Holds mutex.
    std::uint32_t BeginJob(Unit& unit, bool start) {
        const std::string& state = unit.config.activeState;
        const bool there = start ? state == "active" || state == "reloading" : state == "inactive" || state == "failed";
        if (there && unit.job == 0) return 0;
        unit.job = ++lastJob;
        unit.readsLeft = unit.config.jobReads;
        unit.jobEnd = start ? unit.config.startEnd : unit.config.stopEnd;
        unit.config.activeState = start ? "activating" : "deactivating";
        return unit.job;
    }
    // A read of the unit's ActiveState: a job under way moves on. Holds mutex.
    void Advance(Unit& unit) {
        if (unit.job == 0) return;
        if (unit.readsLeft-- > 0) return;
        unit.job = 0;
        unit.config.activeState = unit.jobEnd;
    }
};

namespace {

const QString kConnection = QStringLiteral("fake-systemd");
const QString kUnitPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");

// A unit's object path as systemd writes it: bytes other than ASCII letters and digits
// become "_" and two hex digits.
QString UnitPath(const std::string& name) {
    QString path = kUnitPrefix;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
            path += QChar(u);
        else
            path += QStringLiteral("_%1").arg(u, 2, 16, QChar('0'));
    }
    return path;
}

std::string UnitName(const QString& path) {
    std::string name;
    const QString label = path.mid(kUnitPrefix.size());
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == '_' && i + 2 < label.size()) {
            name += static_cast<char>(label.mid(i + 1, 2).toUInt(nullptr, 16));
            i += 2;
        } else {
            name += static_cast<char>(label[i].toLatin1());
        }
    }
    return name;
}

QDBusObjectPath JobPath(std::uint32_t job) {
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(job));
}

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")

public:
    explicit Manager(std::shared_ptr<FakeSystemd::State> state) : state_(std::move(state)) {}

public slots:
    void Reload() { Record("Reload", "Reload"); }
    bool EnableUnitFiles(const QStringList& files, bool runtime, bool force) {
        Record("EnableUnitFiles", "EnableUnitFiles " + Join(files) + " runtime=" + Flag(runtime) +
                                      " force=" + Flag(force));
        return true;
    }
    void DisableUnitFiles(const QStringList& files, bool runtime) {
        Record("DisableUnitFiles", "DisableUnitFiles " + Join(files) + " runtime=" + Flag(runtime));
    }
    // Any name has a unit object; one the test did not add reads LoadState "not-found".
    QDBusObjectPath LoadUnit(const QString& name) { return QDBusObjectPath(UnitPath(name.toStdString())); }
    QDBusObjectPath StartUnit(const QString& name, const QString& mode) { return Job(name, mode, true); }
    QDBusObjectPath StopUnit(const QString& name, const QString& mode) { return Job(name, mode, false); }

private:
    static std::string Join(const QStringList& files) { return files.join(QLatin1Char(',')).toStdString(); }
    static std::string Flag(bool value) { return value ? "true" : "false"; }

    // Records the call; false when it was answered with an error.
    bool Record(const std::string& method, std::string call) {
        std::string failure;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back(std::move(call));
            if (const auto it = state_->failures.find(method); it != state_->failures.end()) failure = it->second;
        }
        if (!failure.empty()) sendErrorReply(QDBusError::AccessDenied, QString::fromStdString(failure));
        return failure.empty();
    }

    QDBusObjectPath Job(const QString& name, const QString& mode, bool start) {
        const std::string method = start ? "StartUnit" : "StopUnit";
        if (!Record(method, method + " " + name.toStdString() + " " + mode.toStdString())) return {};
        std::lock_guard lock(state_->mutex);
        const auto unit = state_->units.find(name.toStdString());
        if (unit == state_->units.end()) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                           QStringLiteral("Unit %1 not found.").arg(name));
            return {};
        }
        // systemd answers with a job also when there is nothing to do; that job is done at once.
        const std::uint32_t job = state_->BeginJob(unit->second, start);
        return JobPath(job != 0 ? job : ++state_->lastJob);
    }

    std::shared_ptr<FakeSystemd::State> state_;
};

// The unit objects: their properties, read through org.freedesktop.DBus.Properties.
class Units : public QDBusVirtualObject {
public:
    explicit Units(std::shared_ptr<FakeSystemd::State> state) : state_(std::move(state)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties")) return false;
        const QString interface = message.arguments().value(0).toString();
        QVariantMap properties;
        {
            std::lock_guard lock(state_->mutex);
            properties = Properties(UnitName(message.path()), interface);
        }
        if (message.member() == QLatin1String("GetAll")) {
            connection.send(message.createReply(QVariant::fromValue(properties)));
        } else if (message.member() == QLatin1String("Get")) {
            const QString name = message.arguments().value(1).toString();
            if (!properties.contains(name))
                connection.send(message.createErrorReply(QDBusError::UnknownProperty, name));
            else
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(name)))));
        } else {
            return false;
        }
        return true;
    }

private:
    // Holds the mutex. A read of the unit's ActiveState moves its job on.
    QVariantMap Properties(const std::string& name, const QString& interface) {
        const auto it = state_->units.find(name);
        QVariantMap properties;
        if (interface == QLatin1String("org.freedesktop.systemd1.Unit")) {
            if (it == state_->units.end()) {
                properties[QStringLiteral("LoadState")] = QStringLiteral("not-found");
                properties[QStringLiteral("ActiveState")] = QStringLiteral("inactive");
            } else {
                state_->Advance(it->second);
                properties[QStringLiteral("LoadState")] = QStringLiteral("loaded");
                properties[QStringLiteral("ActiveState")] = QString::fromStdString(it->second.config.activeState);
            }
            const std::uint32_t job = it == state_->units.end() ? 0 : it->second.job;
            QDBusArgument jobValue;
            jobValue.beginStructure();
            jobValue << job << (job != 0 ? JobPath(job) : QDBusObjectPath(QStringLiteral("/")));
            jobValue.endStructure();
            properties[QStringLiteral("Job")] = QVariant::fromValue(jobValue);
        } else if (interface == QLatin1String("org.freedesktop.systemd1.Service") && it != state_->units.end()) {
            properties[QStringLiteral("TimeoutStartUSec")] = QVariant::fromValue<qulonglong>(it->second.config.timeoutStartUSec);
            properties[QStringLiteral("TimeoutStopUSec")] = QVariant::fromValue<qulonglong>(it->second.config.timeoutStopUSec);
        }
        return properties;
    }

    std::shared_ptr<FakeSystemd::State> state_;
};

}  // namespace

FakeSystemd::FakeSystemd() : state_(std::make_shared<State>()) {
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

FakeSystemd::~FakeSystemd() { Stop(); }

void FakeSystemd::Start() {
    char pattern[] = "/tmp/zabrn_bus_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temp dir for the private bus");
    dir_ = pattern;
    address_ = "unix:path=" + dir_ + "/bus";
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>" << address_ << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    daemon_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, dir_ + "/bus.log");

    QDBusConnection bus(kConnection);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QDBusConnection::disconnectFromBus(kConnection);
        bus = QDBusConnection::connectToBus(QString::fromStdString(address_), kConnection);
    } while (!bus.isConnected() && std::chrono::steady_clock::now() < end);
    if (!bus.isConnected()) throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());

    thread_.start();
    manager_ = std::make_unique<Manager>(state_);
    manager_->moveToThread(&thread_);
    // Registered before it moves, so that what the bus hangs on it moves along.
    auto* units = new Units(state_);
    units_.reset(units);
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1/unit"), units, QDBusConnection::SubPath))
        throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());
    units_->moveToThread(&thread_);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), manager_.get(),
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1")))
        throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());
}

void FakeSystemd::Stop() {
    QDBusConnection::disconnectFromBus(kConnection);
    thread_.quit();
    thread_.wait();
    manager_.reset();
    units_.reset();
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = 0;
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> FakeSystemd::Calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void FakeSystemd::Fail(const std::string& method, const std::string& text) {
    std::lock_guard lock(state_->mutex);
    state_->failures[method] = text;
}

void FakeSystemd::AddUnit(const std::string& name, const FakeUnit& unit) {
    std::lock_guard lock(state_->mutex);
    state_->units[name] = State::Unit{unit};
}

std::string FakeSystemd::ActiveState(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->units.find(name);
    return it == state_->units.end() ? std::string() : it->second.config.activeState;
}

}  // namespace zabrn::test

#include "fake_systemd.moc"
