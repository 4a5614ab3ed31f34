// systemd's manager as a test stands in for it: a private D-Bus bus (a dbus-daemon of its
// own, in a temp dir) on which an object named like systemd's manager
// (org.freedesktop.systemd1, /org/freedesktop/systemd1) answers Reload, EnableUnitFiles and
// DisableUnitFiles from a thread of its own and records each call. Processes reach it by
// taking Address() as their system bus (DBUS_SYSTEM_BUS_ADDRESS). Needs a QCoreApplication.
#pragma once

#include <QThread>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zabrn::test {

class FakeSystemd {
public:
    // Throws std::runtime_error when the bus cannot be started.
    FakeSystemd();
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    // "unix:path=...".
    const std::string& Address() const { return address_; }
    // The calls so far, in order, with their arguments as the manager received them:
    // "Reload", "EnableUnitFiles zabrn.service runtime=false force=false",
    // "DisableUnitFiles zabrn.service runtime=false".
    std::vector<std::string> Calls() const;
    // From now on, calls of method are recorded and answered with a D-Bus error of this text.
    void Fail(const std::string& method, const std::string& text);

    struct State;

private:
    void Start();
    void Stop();

    std::string dir_;
    std::string address_;
    pid_t daemon_ = 0;
    std::shared_ptr<State> state_;
    QThread thread_;
    std::unique_ptr<QObject> manager_;
};

}  // namespace zabrn::test
