// The service manager (systemd) as the programs need it. Every call throws
// std::runtime_error whose text is the manager's own error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zabrn::systemd {

// Where a unit stands, from its ActiveState: inactive and failed are Stopped, activating
// is StartPending, active and reloading are Running, deactivating is StopPending.
enum class UnitState { Stopped, StartPending, StopPending, Running };

// A unit's status as the service control waits on it.
struct UnitStatus {
    UnitState state = UnitState::Stopped;
    // Progress of a change under way. systemd counts no steps of a job, so this is 1 while a
    // job is queued or running on the unit or its state is a pending one, and 0 once the
    // unit has come to rest: a change that ends falls back to 0.
    std::uint32_t checkPoint = 0;
    // Milliseconds after which the next progress may be looked for while a change is under
    // way: a tenth of the unit's own timeout for that change, at most one second; 0 at rest.
    std::uint32_t waitHint = 0;
    // The unit's own bounds for a start and a stop (TimeoutStartUSec, TimeoutStopUSec);
    // zero when the unit has none.
    std::chrono::milliseconds startTimeout{0};
    std::chrono::milliseconds stopTimeout{0};
    // The unit's ActiveState as systemd words it ("inactive", "failed", "active", ...), for
    // telling a person where the unit stands.
    std::string activeState;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Reads all unit files again (systemctl daemon-reload).
    virtual void Reload() = 0;
    // Starts the units at boot, as their [Install] sections say (systemctl enable).
    virtual void EnableUnitFiles(const std::vector<std::string>& units) = 0;
    // Undoes that (systemctl disable).
    virtual void DisableUnitFiles(const std::vector<std::string>& units) = 0;

    // The unit's object path; throws when the manager has no such unit.
    virtual std::string LoadUnit(const std::string& unit) = 0;
    // Queues a start job for the unit (systemctl start --no-block). A unit that runs
    // already is refused, as a service control manager refuses to start a running service.
    virtual void StartUnit(const std::string& unit) = 0;
    // Queues a stop job for the unit (systemctl stop --no-block).
    virtual void StopUnit(const std::string& unit) = 0;
    // The status of the unit at the path that LoadUnit gave.
    virtual UnitStatus QueryUnit(const std::string& unitPath) = 0;
};

using ConnectManager = std::function<std::unique_ptr<ServiceManager>()>;

// How long the bus is given to take a connection, and the manager to answer each call.
inline constexpr std::chrono::milliseconds kCallTimeout{5'000};
// Reading every unit file again is given longer, as systemctl gives it.
inline constexpr std::chrono::milliseconds kReloadTimeout{90'000};

// The system's systemd through its D-Bus API (org.freedesktop.systemd1) on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS, else /run/dbus/system_bus_socket), or on the bus at busAddress
// when one is given, each manager on a connection of its own. The bus must take the
// connection within timeout, and the manager answer each call within it (Reload within
// kReloadTimeout at least), or the connection or the call throws. The bus's address may
// be of the kinds unix:, tcp: and nonce-tcp:; a bus of another kind (unixexec:,
// autolaunch:, ...) could not be given up and is refused with std::runtime_error at once.
// Throws std::runtime_error with the bus's error text when the bus cannot be reached.
std::unique_ptr<ServiceManager> ConnectServiceManager(const std::string& busAddress = {},
                                                      std::chrono::milliseconds timeout = kCallTimeout);

// The status that systemd's unit properties describe (see UnitStatus). activeState is the
// unit's ActiveState, jobPending whether its Job names a job, the timeouts in microseconds
// as systemd gives them (0 or UINT64_MAX: none).
UnitStatus StatusFromProperties(const std::string& activeState, bool jobPending, std::uint64_t timeoutStartUSec,
                                std::uint64_t timeoutStopUSec);

}  // namespace zabrn::systemd
