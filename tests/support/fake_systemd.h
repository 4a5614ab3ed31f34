// systemd's manager as a test stands in for it: a private D-Bus bus (a dbus-daemon of its
// own, in a temp dir) on which an object named like systemd's manager
// (org.freedesktop.systemd1, /org/freedesktop/systemd1) answers from a thread of its own:
// Reload, EnableUnitFiles and DisableUnitFiles, which it records; LoadUnit, StartUnit and
// StopUnit on the units a test gives it; and the properties of those units
// (org.freedesktop.DBus.Properties on /org/freedesktop/systemd1/unit/...). Processes reach
// it by taking Address() as their system bus (DBUS_SYSTEM_BUS_ADDRESS). Needs a
// QCoreApplication.
//
// After RunUnitFiles, it also runs the units that programs write into a unit folder, as
// systemd would: the command of ExecStart= becomes a child process of the test program.
#pragma once

#include <QThread>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zabrn::test {

// A unit the fake manager knows, and how its jobs go. A job begins in
// FakeSystemd::State::BeginJob (StartUnit, StopUnit) and moves on in State::Advance (each
// read of the unit's ActiveState).
struct FakeUnit {
    // ActiveState: "inactive", "failed", "activating", "active", "deactivating", ...
    std::string activeState = "inactive";
    // How many reads of its ActiveState a start or stop job stays under way (the unit shows
    // "activating" or "deactivating") before it ends; 0 ends it at the first read.
    int jobReads = 0;
    // The state a start job ends in: "failed" for a unit whose start fails.
    std::string startEnd = "active";
    // The state a stop job ends in: "active" for a unit that does not stop.
    std::string stopEnd = "inactive";
    std::uint64_t timeoutStartUSec = 90'000'000;
    std::uint64_t timeoutStopUSec = 90'000'000;
};

// A bus that takes connections and never says a word: a socket that listens and is never
// read, a Unix socket in a temp dir or a TCP port of the loopback address (its noncefile in
// the temp dir). Throws std::runtime_error when the socket cannot be made.
class SilentBus {
public:
    enum class Kind { Unix, Tcp, NonceTcp };
    explicit SilentBus(Kind kind = Kind::Unix);
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    // "unix:path=...", "tcp:host=127.0.0.1,port=..." or "nonce-tcp:...,noncefile=...".
    const std::string& Address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    int fd_ = -1;
};

class FakeSystemd {
public:
    // Throws std::runtime_error when the bus cannot be started.
    FakeSystemd();
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    // "unix:path=...".
    const std::string& Address() const { return address_; }
    // The same bus on a TCP port of the loopback address, "tcp:host=127.0.0.1,port=...".
    const std::string& TcpAddress() const { return tcpAddress_; }
    // The calls that change something, in order, with their arguments as the manager
    // received them: "Reload", "EnableUnitFiles zabrn.service runtime=false force=false",
    // "DisableUnitFiles zabrn.service runtime=false", "StartUnit zabrn.service replace",
    // "StopUnit zabrn.service replace".
    std::vector<std::string> Calls() const;
    // From now on, calls of method are recorded and answered with a D-Bus error of this text.
    void Fail(const std::string& method, const std::string& text);
    // From now on, calls of method are recorded and never answered.
    void Silence(const std::string& method);

    // Adds the unit (by its full name, "zabrn.service") or replaces it.
    void AddUnit(const std::string& name, const FakeUnit& unit = {});
    // The unit's ActiveState now ("" for a unit that was never added).
    std::string ActiveState(const std::string& name) const;

    // From now on the manager knows the service units whose files are in folder (read on
    // Reload, or when first named) and runs them: a start job runs the command of
    // ExecStart= (words as systemd splits them, "%%" for a "%") as a child process, with
    // its output in a log of the manager's. A unit of Type=simple is active at once; one of
    // Type=notify is activating until it sends "READY=1" to $NOTIFY_SOCKET. A process that
    // ends leaves its unit inactive (status 0) or failed. A stop job sends SIGTERM and
    // SIGKILL once TimeoutStopSec= has passed. Units that the test added keep their script.
    // Whatever still runs is stopped so when the manager goes.
    void RunUnitFiles(const std::string& folder);
    // The output of a unit's processes so far (its journal).
    std::string Journal(const std::string& name) const;

    struct State;

private:
    void Start();
    void Stop();

    std::string dir_;
    std::string address_;
    std::string tcpAddress_;
    pid_t daemon_ = 0;
    std::shared_ptr<State> state_;
    QThread thread_;
    std::unique_ptr<QObject> manager_;
    std::unique_ptr<QObject> units_;
};

}  // namespace zabrn::test
