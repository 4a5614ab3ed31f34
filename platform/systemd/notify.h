// The readiness report of a service of Type=notify to the service manager that started it.
#pragma once

#include <string>

namespace zabrn::systemd {

// Sends "READY=1" to the socket that $NOTIFY_SOCKET names (a path, or an abstract name after
// "@"), which systemd sets for a service of Type=notify: until then the unit is starting, and
// a process that ends before it leaves its start failed. Nothing to do without the variable
// (started by hand). Returns the reason when the report could not be sent, else empty.
std::string NotifyReady();

}  // namespace zabrn::systemd
