// Starting or stopping a service and waiting until it runs or has stopped, by polling its
// status. The answer is a Boolean only: nothing is raised, shown or logged.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "systemd/servicemanager.h"

namespace zabrn::systemd {

// What the waits run on: the service manager and the clock. The defaults are the system's
// systemd and the real clock; tests give a manager and a clock of their own.
struct ServiceControl {
    ConnectManager connect = [] { return ConnectServiceManager(); };
    std::function<void(std::chrono::milliseconds)> sleep;               // the real sleep when empty
    std::function<std::chrono::steady_clock::time_point()> now;          // steady_clock when empty
};

// A wait gives up this long after the unit's own start or stop timeout, counted from the
// call (connecting to the manager included), when the unit is still pending, and a unit
// without a timeout is waited for kLongestWait. A bus or manager that does not answer is
// given up sooner: the connection and each call are bounded (see ConnectServiceManager).
inline constexpr std::chrono::milliseconds kWaitMargin{5'000};
inline constexpr std::chrono::milliseconds kLongestWait{600'000};
// The start looks again after this fixed pause.
inline constexpr std::chrono::milliseconds kStartPollPause{100};

// Starts the service (by its name, as a unit "<escaped name>.service") on machine ("" for
// this computer; systemd of another computer cannot be reached, so any other name fails as
// an unreachable one does), then waits until it runs. True when the status last read says
// running. An unreachable manager, an unknown service or a refused start (one that runs
// already) give false at once.
bool StartServiceAndWait(const std::string& machine, const std::string& service, const ServiceControl& control = {});

// Stops the service and waits until it has stopped, pausing for the unit's wait hint
// between looks. True when the status last known says stopped, which is also the answer
// when the manager cannot be reached, the service is unknown, or the stop is refused.
bool StopServiceAndWait(const std::string& machine, const std::string& service, const ServiceControl& control = {});

}  // namespace zabrn::systemd
