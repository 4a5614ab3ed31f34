/*
 * Stands in for the systemd manager on a private dbus-daemon. Start runs the daemon on a Unix
 * socket and a loopback TCP port and exports a Manager for manager methods and a Units object for
 * unit properties, both on thread_ and sharing one mutex-guarded State. A unit is scripted by
 * AddUnit, its job ending after a set number of ActiveState reads, or read from a .service file
 * after RunUnitFiles and run as a real process. Manager calls except LoadUnit are recorded, and
 * Fail or Silence makes one answer with an error or not at all. SilentBus listens and never
 * replies.
 */
#include "fake_systemd.h"

#include "support/files.h"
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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zabrn::test {

namespace {

using Clock = std::chrono::steady_clock;

// The [Service] settings of a unit file that the manager runs.
struct UnitFile {
    // The ExecStart= words; setsid, and env for a notify unit, are put in front of them when the
    // process is spawned.
    std::vector<std::string> command;
    // Set by Type=notify; such a unit stays activating until it reports READY=1.
    bool notify = false;
    std::string error;  // why the file cannot be run; empty when it can
};

// ExecStart= split into words as systemd does it: blanks separate words, double or single
// quotes hold blanks, a backslash takes the next character as it is, "%%" is a "%". Other
// specifiers are not known here.
std::vector<std::string> SplitCommand(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A blank outside quotes ends the word, and a run of blanks makes no empty words.
        if (!quote && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // Set for a quote character too, so "" alone gives an empty word.
        inWord = true;
        if (c == quote) {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else if (c == '%') {
            if (i + 1 >= line.size() || line[i + 1] != '%')
                throw std::runtime_error("unknown specifier in ExecStart=" + std::string(line));
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (quote) throw std::runtime_error("unbalanced quotes in ExecStart=" + std::string(line));
    if (inWord) words.push_back(std::move(word));
    return words;
}

// "infinity" maps to 0, which the stop code reads as no limit; otherwise whole seconds, as "5"
// gives 5000000. stoull takes the leading digits, so "90s" gives 90 s, and throws on text without
// any, which ReadUnitFile turns into the unit's error.
std::uint64_t SecondsToUSec(const std::string& value) {
    return value == "infinity" ? 0 : std::stoull(value) * 1'000'000;
}

// Timeouts go straight into config, the rest into the returned UnitFile. Any exception, from a bad
// Type= or a missing ExecStart=, becomes file.error prefixed by the path; a file that cannot be
// opened reads as empty and so ends with "no ExecStart=".
UnitFile ReadUnitFile(const std::filesystem::path& path, FakeUnit& config) {
    UnitFile file;
    std::ifstream in(path);
    std::string section;
    try {
        for (std::string line; std::getline(in, line);) {
            // Blank lines and comment lines starting with "#" or ";" are skipped.
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line[0] == '[') {
                // The header is kept as written, so only an exact "[Service]" line opens the
                // section that counts.
                section = line;
                continue;
            }
            const auto equals = line.find('=');
            if (section != "[Service]" || equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            // A later ExecStart= replaces an earlier one rather than adding to it.
            if (key == "ExecStart")
                file.command = SplitCommand(value);
            else if (key == "Type" && (value == "simple" || value == "notify"))
                file.notify = value == "notify";
            else if (key == "Type")
                throw std::runtime_error("Type=" + value + " is not run here");
            else if (key == "TimeoutStartSec")
                config.timeoutStartUSec = SecondsToUSec(value);
            else if (key == "TimeoutStopSec")
                config.timeoutStopUSec = SecondsToUSec(value);
        }
        if (file.command.empty()) throw std::runtime_error("no ExecStart=");
    } catch (const std::exception& e) {
        file.error = path.string() + ": " + e.what();
    }
    return file;
}

// A datagram socket in the abstract namespace that a notify unit reports to.
int NotifySocket(std::string& name) {
    // The pid keeps names apart across test programs running at once, the counter across notify
    // sockets within one.
    static std::atomic<unsigned> next{0};
    name = "@zabrn-fake-systemd/" + std::to_string(::getpid()) + "/" + std::to_string(++next);
    // Non-blocking, so the recv in ReadyReported returns at once when nothing is queued.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, name.size());
    // The leading "@" becomes NUL in the bound address, placing it in the abstract namespace,
    // while name keeps the "@" form that goes into NOTIFY_SOCKET.
    address.sun_path[0] = '\0';
    // The length counts the name without a terminating NUL, since an abstract name is every byte
    // given.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // When socket fails, bind is not tried.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no notify socket");
    }
    return fd;
}

// True once a message with "READY=1" has come in.
bool ReadyReported(int fd) {
    bool ready = false;
    char buffer[4096];
    // Drains every queued datagram; each call consumes what it reads, so a READY=1 is reported
    // only by the call that reads it.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
        for (std::string line; std::getline(lines, line);) ready = ready || line == "READY=1";
    }
    return ready;
}

}  // namespace

// One instance is shared by Manager and Units on the D-Bus thread and by FakeSystemd's methods on
// the test thread; methods marked "Holds mutex" expect the caller to hold it.
struct FakeSystemd::State {
    // The process of a unit that runs its command.
    struct Process {
        // 0 while no process runs; Refresh resets the whole Process once waitpid reaps it.
        pid_t pid = 0;
        int notifyFd = -1;
        bool stopping = false;
        // When SIGKILL follows the SIGTERM of a stop; time_point::max() means no limit.
        Clock::time_point killAt{};
    };
    struct Unit {
        FakeUnit config;
        std::uint32_t job = 0;    // the id of the job under way, 0 for none
        int readsLeft = 0;        // reads of ActiveState before that job ends
        std::string jobEnd = {};  // the state it ends in
        std::optional<UnitFile> file = {};  // set for a unit read from its file
        Process process = {};
    };

    mutable std::mutex mutex;
    // The text of each recorded manager call, in arrival order.
    std::vector<std::string> calls;
    // Method name to the error text that method answers with.
    std::map<std::string, std::string> failures;
    std::set<std::string> silenced;
    std::map<std::string, Unit> units;
    // Source of job ids both for real jobs and for the done-at-once jobs Manager hands out, so no
    // two answers share an id.
    std::uint32_t lastJob = 0;
    std::filesystem::path unitFolder;  // empty until RunUnitFiles
    std::filesystem::path journalFolder;

    // Reads the unit's file from the unit folder; a unit the test added keeps its script.
    // Holds mutex.
    void LoadUnitFile(const std::string& name) {
        // Only .service names are looked up, and nothing happens before RunUnitFiles.
        if (unitFolder.empty() || !name.ends_with(".service")) return;
        const std::filesystem::path path = unitFolder / name;
        const auto it = units.find(name);
        // A unit added by AddUnit has no file and is left alone, while one read before is read
        // again, which Reload relies on. A new name without a file on disk makes no unit, so a job
        // on it gets NoSuchUnit.
        if ((it != units.end() && !it->second.file) || !std::filesystem::is_regular_file(path)) return;
        Unit& unit = units[name];
        // Re-reading replaces the file and the timeouts but keeps the unit's state and process.
        unit.file = ReadUnitFile(path, unit.config);
    }
    // Output of a unit's process; journalFolder is the bus's temp dir, so Stop removes it.
    std::filesystem::path JournalOf(const std::string& name) const { return journalFolder / (name + ".log"); }

    // Starts or stops the unit's process. Holds mutex.
    std::uint32_t BeginProcessJob(const std::string& name, Unit& unit, bool start) {
        Process& process = unit.process;
        // A start while a process runs, or a stop while one is stopping, changes nothing but the
        // job id below.
        if (start && process.pid == 0) {
            std::string socketName;
            std::vector<std::string> command = unit.file->command;
            if (unit.file->notify) {
                process.notifyFd = NotifySocket(socketName);
                // For a notify unit the command becomes setsid env NOTIFY_SOCKET=@... followed by
                // the ExecStart words.
                command.insert(command.begin(), {"env", "NOTIFY_SOCKET=" + socketName});
            }
            // A session of its own, as systemd gives each service: a server that signals its
            // process group (Apache does when it stops) reaches only its own processes.
            command.insert(command.begin(), "setsid");
            process.pid = Spawn(command, JournalOf(name).string());
            process.stopping = false;
            // A simple unit counts as active once spawned; a notify unit waits in Refresh for
            // READY=1.
            unit.config.activeState = unit.file->notify ? "activating" : "active";
        } else if (!start && process.pid != 0 && !process.stopping) {
            ::kill(process.pid, SIGTERM);
            process.stopping = true;
            // TimeoutStopSec=infinity (0) waits for good.
            process.killAt = unit.config.timeoutStopUSec == 0
                                 ? Clock::time_point::max()
                                 : Clock::now() + std::chrono::microseconds(unit.config.timeoutStopUSec);
            unit.config.activeState = "deactivating";
        } else if (!start && process.pid == 0) {
            unit.config.activeState = "inactive";
        }
        // A job id exists only while the unit is activating or deactivating, and each such call
        // takes a new one, so a repeated stop replaces the id of the stop under way. 0 tells
        // Manager::Job to answer with a done job.
        const bool pending = unit.config.activeState == "activating" || unit.config.activeState == "deactivating";
        unit.job = pending ? ++lastJob : 0;
        return unit.job;
    }
    // The unit's state as its process stands now. Holds mutex.
    void Refresh(Unit& unit) {
        Process& process = unit.process;
        if (process.pid == 0) return;
        int status = 0;
        // WNOHANG reaps an exited process without waiting; until then the pid stays set.
        if (::waitpid(process.pid, &status, WNOHANG) == process.pid) {
            // Any exit during a stop counts as clean, even one by SIGKILL; otherwise only exit
            // status 0 does, and a signal or a nonzero code leaves the unit failed.
            const bool clean = process.stopping || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (process.notifyFd >= 0) ::close(process.notifyFd);
            // Clearing the Process drops the pid and the notify fd, so later Refresh calls return
            // at once.
            process = {};
            unit.job = 0;
            unit.config.activeState = clean ? "inactive" : "failed";
        } else if (unit.config.activeState == "activating" && ReadyReported(process.notifyFd)) {
            unit.job = 0;
            unit.config.activeState = "active";
        } else if (process.stopping && Clock::now() >= process.killAt) {
            ::kill(process.pid, SIGKILL);
        }
    }
    // Ends every unit's process: SIGTERM, then SIGKILL after its stop timeout. Holds mutex.
    void StopProcesses() {
        for (auto& [name, unit] : units) {
            if (unit.process.pid == 0) continue;
            BeginProcessJob(name, unit, false);
            // The test program does not wait for good on a process that will not stop.
            unit.process.killAt = std::min(unit.process.killAt, Clock::now() + std::chrono::seconds(60));
            while (unit.process.pid != 0) {
                Refresh(unit);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    // A start or stop job on the unit; a unit that is there already gets none. Holds mutex.
    std::uint32_t BeginJob(const std::string& name, Unit& unit, bool start) {
        if (unit.file) return BeginProcessJob(name, unit, start);
        const std::string& state = unit.config.activeState;
        // A start is already there at active or reloading, a stop at inactive or failed; with no
        // job under way that gives 0 and the state stays. Otherwise any job under way is replaced
        // by the new one, which starts its read count over.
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
        // A unit from a file follows its process instead of a read count.
        if (unit.file) return Refresh(unit);
        if (unit.job == 0) return;
        // The post-decrement lets jobReads reads see the pending state: with jobReads 2, reads one
        // and two see activating and read three ends the job and shows its end state; with 0 the
        // first read does.
        if (unit.readsLeft-- > 0) return;
        unit.job = 0;
        unit.config.activeState = unit.jobEnd;
    }
};

namespace {

// The name of the Qt connection that serves both objects; Stop disconnects it by this name.
const QString kConnection = QStringLiteral("fake-systemd");
const QString kUnitPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");

// A unit's object path as systemd writes it: bytes other than ASCII letters and digits
// become "_" and two hex digits.
QString UnitPath(const std::string& name) {
    // E.g. "a-b.service" gives .../unit/a_2db_2eservice; bytes above 127 are taken unsigned, so
    // they too get two hex digits.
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

// Reverses UnitPath: "_" and the two characters after it become the byte they spell in hex, so
// a_2db_2eservice gives "a-b.service".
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

// Its public slots are the D-Bus methods of the manager interface; QDBusContext lets a slot send
// an error or hold back the reply to the message being handled. It is moved to thread_, so the
// slots run there.
class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")

public:
    explicit Manager(std::shared_ptr<FakeSystemd::State> state) : state_(std::move(state)) {}

public slots:
    void Reload() {
        // A failed or silenced Reload reads no files.
        if (!Record("Reload", "Reload")) return;
        std::lock_guard lock(state_->mutex);
        if (state_->unitFolder.empty()) return;
        std::error_code error;
        // Each folder entry is offered to LoadUnitFile, which keeps only .service files; a folder
        // that cannot be listed sets error and loads nothing.
        for (const auto& entry : std::filesystem::directory_iterator(state_->unitFolder, error))
            state_->LoadUnitFile(entry.path().filename().string());
    }
    // Recorded only, so no unit changes; Fail and Silence still act through Record's replies even
    // though its result is not used here.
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

    // Records the call; false when it was answered with an error or is left unanswered.
    bool Record(const std::string& method, std::string call) {
        // Record's first argument is the name that Fail and Silence are keyed by; the second is
        // the text stored in calls.
        std::string failure;
        bool silent = false;
        {
            std::lock_guard lock(state_->mutex);
            // The call is stored before the failure and silence checks, so failed and unanswered
            // calls show in Calls() too.
            state_->calls.push_back(std::move(call));
            silent = state_->silenced.contains(method);
            if (const auto it = state_->failures.find(method); it != state_->failures.end()) failure = it->second;
        }
        // Silence wins over Fail when both are set for a method; replies go out after the lock is
        // released.
        if (silent) {
            setDelayedReply(true);  // and no reply ever follows
            return false;
        }
        if (!failure.empty()) sendErrorReply(QDBusError::AccessDenied, QString::fromStdString(failure));
        return failure.empty();
    }

    QDBusObjectPath Job(const QString& name, const QString& mode, bool start) {
        const std::string method = start ? "StartUnit" : "StopUnit";
        // Recorded as e.g. "StartUnit a.service replace"; the mode is recorded but changes
        // nothing.
        if (!Record(method, method + " " + name.toStdString() + " " + mode.toStdString())) return {};
        std::lock_guard lock(state_->mutex);
        // A name not seen yet has its file read first, so a unit file can be started without a
        // Reload.
        if (!state_->units.contains(name.toStdString())) state_->LoadUnitFile(name.toStdString());
        const auto unit = state_->units.find(name.toStdString());
        if (unit == state_->units.end()) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                           QStringLiteral("Unit %1 not found.").arg(name));
            return {};
        }
        // A unit file that failed to parse answers every job with its error text.
        if (unit->second.file && !unit->second.file->error.empty()) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.BadUnitSetting"),
                           QString::fromStdString(unit->second.file->error));
            return {};
        }
        // systemd answers with a job also when there is nothing to do; that job is done at once.
        const std::uint32_t job = state_->BeginJob(unit->first, unit->second, start);
        // The extra id is not stored on the unit, so its Job property stays 0.
        return JobPath(job != 0 ? job : ++state_->lastJob);
    }

    std::shared_ptr<FakeSystemd::State> state_;
};

// The unit objects: their properties, read through org.freedesktop.DBus.Properties.
class Units : public QDBusVirtualObject {
public:
    explicit Units(std::shared_ptr<FakeSystemd::State> state) : state_(std::move(state)) {}

    QString introspect(const QString&) const override { return {}; }

    // Registered with SubPath, it gets the messages for every path under /unit; messages of other
    // interfaces or members are reported unhandled by returning false.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties")) return false;
        // Argument 0 is the interface; for Get, argument 1 is the property name.
        const QString interface = message.arguments().value(0).toString();
        QVariantMap properties;
        {
            std::lock_guard lock(state_->mutex);
            // The map is built under the lock and sent after it is released.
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
        // systemd reads a unit's file when the unit is first named.
        if (!state_->units.contains(name)) state_->LoadUnitFile(name);
        // A name neither added nor found as a file reads not-found and inactive, with no job.
        const auto it = state_->units.find(name);
        QVariantMap properties;
        if (interface == QLatin1String("org.freedesktop.systemd1.Unit")) {
            if (it == state_->units.end()) {
                properties[QStringLiteral("LoadState")] = QStringLiteral("not-found");
                properties[QStringLiteral("ActiveState")] = QStringLiteral("inactive");
            } else {
                // Every read through the Unit interface, Get of any property or GetAll, builds the
                // whole map and so counts as an ActiveState read here.
                state_->Advance(it->second);
                properties[QStringLiteral("LoadState")] = QStringLiteral("loaded");
                properties[QStringLiteral("ActiveState")] = QString::fromStdString(it->second.config.activeState);
            }
            const std::uint32_t job = it == state_->units.end() ? 0 : it->second.job;
            // Job is a (uint32, object path) structure, with "/" as the path when there is no job.
            QDBusArgument jobValue;
            jobValue.beginStructure();
            jobValue << job << (job != 0 ? JobPath(job) : QDBusObjectPath(QStringLiteral("/")));
            jobValue.endStructure();
            properties[QStringLiteral("Job")] = QVariant::fromValue(jobValue);
        } else if (interface == QLatin1String("org.freedesktop.systemd1.Service") && it != state_->units.end()) {
            // qulonglong makes them unsigned 64-bit D-Bus values.
            properties[QStringLiteral("TimeoutStartUSec")] = QVariant::fromValue<qulonglong>(it->second.config.timeoutStartUSec);
            properties[QStringLiteral("TimeoutStopUSec")] = QVariant::fromValue<qulonglong>(it->second.config.timeoutStopUSec);
        }
        return properties;
    }

    std::shared_ptr<FakeSystemd::State> state_;
};

}  // namespace

SilentBus::SilentBus(Kind kind) {
    // The directory holds the Unix socket or the nonce file, and goes with the object.
    char pattern[] = "/tmp/zabrn_silent_bus_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temp dir for the silent bus");
    dir_ = pattern;
    sockaddr_storage where{};
    socklen_t length = 0;
    if (kind == Kind::Unix) {
        const std::string path = dir_ + "/bus";
        address_ = "unix:path=" + path;
        // where is zeroed, so a path copied in at most sun_path - 1 bytes stays NUL-terminated.
        auto& unix = reinterpret_cast<sockaddr_un&>(where);
        unix.sun_family = AF_UNIX;
        path.copy(unix.sun_path, sizeof unix.sun_path - 1);
        length = sizeof unix;
    } else {
        // Port 0 lets the kernel pick; getsockname reads the chosen port back for the address.
        auto& inet = reinterpret_cast<sockaddr_in&>(where);
        inet.sin_family = AF_INET;
        inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof inet;
    }
    fd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog takes the connections; nobody accepts or reads them.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        // errno is read before close and remove_all can change it.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("no socket for the silent bus: " + reason);
    }
    if (kind != Kind::Unix) {
        const std::string port = std::to_string(ntohs(reinterpret_cast<sockaddr_in&>(where).sin_port));
        address_ = "tcp:host=127.0.0.1,port=" + port;
        if (kind == Kind::NonceTcp) {
            const std::string nonce = dir_ + "/nonce";
            // The nonce file lives in the temp dir and is named in the address as noncefile.
            std::ofstream(nonce, std::ios::binary) << "0123456789abcdef";
            address_ = "nonce-tcp:host=127.0.0.1,port=" + port + ",noncefile=" + nonce;
        }
    }
}

// Closes the listening socket and removes the directory with its socket file or nonce file.
SilentBus::~SilentBus() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Stop copes with a half-done Start, skipping a daemon that never ran and an empty dir, so a throw
// partway through cleans up what was made.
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
    // The config listens on the Unix path and on a loopback TCP port that the daemon picks; the
    // open policy lets any client own names and send anywhere.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>" << address_ << "</listen>\n"
                             "  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             // TCP carries no credentials: its clients come in anonymous.
                             "  <auth>ANONYMOUS</auth>\n"
                             "  <allow_anonymous/>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // --print-address writes the addresses into bus.log, which takes the daemon's output.
    daemon_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"},
                    dir_ + "/bus.log");

    QDBusConnection bus(kConnection);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Retries every 20 ms for up to 30 s while the daemon comes up; the named connection is
    // dropped before each try, since connectToBus would hand back the earlier failed one under the
    // same name.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QDBusConnection::disconnectFromBus(kConnection);
        bus = QDBusConnection::connectToBus(QString::fromStdString(address_), kConnection);
    } while (!bus.isConnected() && std::chrono::steady_clock::now() < end);
    if (!bus.isConnected()) throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());
    // The bus printed its addresses, separated by ";", before it took connections.
    const std::string printed = ReadFile(dir_ + "/bus.log");
    const std::size_t tcp = printed.find("tcp:");
    if (tcp == std::string::npos) throw std::runtime_error("private bus: no TCP address in " + printed);
    tcpAddress_ = printed.substr(tcp, printed.find_first_of(";\n", tcp) - tcp);

    // The thread runs before the objects move to it, so their D-Bus calls are handled there rather
    // than on the test thread.
    thread_.start();
    manager_ = std::make_unique<Manager>(state_);
    manager_->moveToThread(&thread_);
    // Registered before it moves, so that what the bus hangs on it moves along.
    auto* units = new Units(state_);
    units_.reset(units);
    // SubPath hands this object every path below /unit, one per unit name as UnitPath writes it.
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1/unit"), units, QDBusConnection::SubPath))
        throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());
    units_->moveToThread(&thread_);
    // Taking the service name lets clients address the fake as org.freedesktop.systemd1.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), manager_.get(),
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1")))
        throw std::runtime_error("private bus: " + bus.lastError().message().toStdString());
}

void FakeSystemd::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Unit processes end first, under the lock, so none outlives the fake.
        state_->StopProcesses();
    }
    // The thread stops before its objects are deleted, so no slot runs during deletion.
    thread_.quit();
    thread_.wait();
    // The objects go while the connection that serves them is there, which lets go of them
    // at once. The connection is closed afterwards, on Qt's D-Bus thread: closed first, that
    // thread let go of the objects while they were being deleted here.
    manager_.reset();
    units_.reset();
    QDBusConnection::disconnectFromBus(kConnection);
    // The daemon is reaped after SIGTERM; 0 marks it gone, so a second Stop skips it.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = 0;
    }
    std::error_code ignored;
    // Removing the temp dir also removes the unit journals and the bus log.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// A copy taken under the lock, safe to read while calls keep coming.
std::vector<std::string> FakeSystemd::Calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

// Keyed by the method name Record is given, e.g. "StartUnit"; a second call replaces the text.
void FakeSystemd::Fail(const std::string& method, const std::string& text) {
    std::lock_guard lock(state_->mutex);
    state_->failures[method] = text;
}

// The method's calls are still recorded but never answered.
void FakeSystemd::Silence(const std::string& method) {
    std::lock_guard lock(state_->mutex);
    state_->silenced.insert(method);
}

// A scripted unit: with no file it follows jobReads, startEnd and stopEnd, and any earlier entry
// of that name is replaced whole.
void FakeSystemd::AddUnit(const std::string& name, const FakeUnit& unit) {
    std::lock_guard lock(state_->mutex);
    state_->units[name] = State::Unit{unit};
}

// Unlike a D-Bus read this does not advance a scripted job, so a test can look without using up
// jobReads; a file unit is refreshed from its process first. An unknown name gives an empty
// string.
std::string FakeSystemd::ActiveState(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->units.find(name);
    if (it == state_->units.end()) return {};
    if (it->second.file) state_->Refresh(it->second);
    return it->second.config.activeState;
}

// Unit files are then read when a unit is first named in a job or a property read, or on Reload;
// their processes write journals into the bus's temp dir.
void FakeSystemd::RunUnitFiles(const std::string& folder) {
    std::lock_guard lock(state_->mutex);
    state_->unitFolder = folder;
    state_->journalFolder = dir_;
}

// The path is taken under the lock and the file read outside it.
std::string FakeSystemd::Journal(const std::string& name) const {
    std::filesystem::path path;
    {
        std::lock_guard lock(state_->mutex);
        path = state_->JournalOf(name);
    }
    return ReadFile(path);
}

}  // namespace zabrn::test

#include "fake_systemd.moc"
