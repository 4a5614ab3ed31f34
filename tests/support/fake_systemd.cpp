#include "fake_systemd.h"

#include "support/process.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QStringList>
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
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures;
};

namespace {

const QString kConnection = QStringLiteral("fake-systemd");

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

private:
    static std::string Join(const QStringList& files) { return files.join(QLatin1Char(',')).toStdString(); }
    static std::string Flag(bool value) { return value ? "true" : "false"; }

    void Record(const std::string& method, std::string call) {
        std::string failure;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back(std::move(call));
            if (const auto it = state_->failures.find(method); it != state_->failures.end()) failure = it->second;
        }
        if (!failure.empty()) sendErrorReply(QDBusError::AccessDenied, QString::fromStdString(failure));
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

}  // namespace zabrn::test

#include "fake_systemd.moc"
