#include "servicecontrol.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "systemd/unitfiles.h"

namespace zabrn::systemd {

namespace {

enum class Request { Start, Stop };

// Runs the request and waits for its end state.
bool RequestAndWait(Request request, const std::string& machine, const std::string& service,
                    const ServiceControl& control) {
    const UnitState target = request == Request::Start ? UnitState::Running : UnitState::Stopped;
    const auto now = [&] { return control.now ? control.now() : std::chrono::steady_clock::now(); };
    const auto sleep = [&](std::chrono::milliseconds pause) {
        if (control.sleep)
            control.sleep(pause);
        else
            std::this_thread::sleep_for(pause);
    };

    // Until the manager has told otherwise, the service counts as stopped: that is the
    // answer whenever nothing can be asked or the request is refused (systemd hands back
    // no status with a refusal), and it is not waited for.
    const bool answerUntold = target == UnitState::Stopped;
    // Only this computer's systemd can be reached.
    if (!machine.empty()) return answerUntold;
    // Connecting and the first calls count towards the wait.
    const auto started = now();
    std::unique_ptr<ServiceManager> manager;
    std::string path;
    UnitStatus status;
    try {
        manager = control.connect();
        if (!manager) return answerUntold;
        const std::string unit = ServiceUnitName(service);
        path = manager->LoadUnit(unit);
        if (request == Request::Start)
            manager->StartUnit(unit);
        else
            manager->StopUnit(unit);
        status = manager->QueryUnit(path);
    } catch (const std::exception&) {
        return answerUntold;
    }

    // The wait ends well after the unit's own timeout for the change would have ended it.
    const std::chrono::milliseconds timeout = request == Request::Start ? status.startTimeout : status.stopTimeout;
    const auto deadline = started + (timeout.count() > 0 ? std::min(timeout, kLongestWait) : kLongestWait) + kWaitMargin;

    while (status.state != target) {
        // A unit that has come to rest in the other end state does not move on by itself.
        const bool atRest = status.checkPoint == 0 &&
                            (status.state == UnitState::Stopped || status.state == UnitState::Running);
        if (atRest || now() >= deadline) break;
        const std::uint32_t checkPoint = status.checkPoint;
        // The last pause ends with the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        sleep(std::min(request == Request::Start ? kStartPollPause : std::chrono::milliseconds(status.waitHint), left));
        try {
            status = manager->QueryUnit(path);
        } catch (const std::exception&) {
            break;
        }
        if (checkPoint > status.checkPoint) break;
    }
    return status.state == target;
}

}  // namespace

bool StartServiceAndWait(const std::string& machine, const std::string& service, const ServiceControl& control) {
    return RequestAndWait(Request::Start, machine, service, control);
}

bool StopServiceAndWait(const std::string& machine, const std::string& service, const ServiceControl& control) {
    return RequestAndWait(Request::Stop, machine, service, control);
}

}  // namespace zabrn::systemd
