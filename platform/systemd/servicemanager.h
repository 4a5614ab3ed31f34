// The service manager (systemd) as the programs need it. Every call throws
// std::runtime_error whose text is the manager's own error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zabrn::systemd {

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // Reads all unit files again (systemctl daemon-reload).
    virtual void Reload() = 0;
    // Starts the units at boot, as their [Install] sections say (systemctl enable).
    virtual void EnableUnitFiles(const std::vector<std::string>& units) = 0;
    // Undoes that (systemctl disable).
    virtual void DisableUnitFiles(const std::vector<std::string>& units) = 0;
};

// The system's systemd through its D-Bus API (org.freedesktop.systemd1) on the system bus,
// or on the bus at busAddress when one is given. Throws std::runtime_error with the bus's
// error text when the bus cannot be reached.
std::unique_ptr<ServiceManager> ConnectServiceManager(const std::string& busAddress = {});

}  // namespace zabrn::systemd
