// The command line of zabrnsvc: the switches INSTALL, UNINSTALL and SILENT, and the runs
// that register the service "zabrn" with systemd or remove it.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "systemd/servicemanager.h"

namespace zabrn::service {

inline constexpr std::string_view kServiceName = "zabrn";
inline constexpr std::string_view kDisplayName = "Zabrin Service";

enum class Action { Run, Install, Uninstall };

struct CommandLine {
    Action action = Action::Run;
    bool silent = false;
};

// args: the arguments after the program's name. A switch is an argument of "-" or "/" and
// the word, case ignored; INSTALL wins over UNINSTALL.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// "zabrn.service".
std::string UnitName();
// The unit that runs executable as the service, started at boot.
std::string UnitText(const std::filesystem::path& executable);

using systemd::ConnectManager;

// An INSTALL or UNINSTALL run. It connects to the service manager first, so that nothing
// is touched when that fails; then INSTALL writes the unit into unitFolder, reloads and
// enables it (when systemd refuses, the folder's earlier unit is put back, or the new one
// removed), and UNINSTALL disables it, removes it and reloads. Success is told on out
// unless silent, failure always on err. Returns the program's exit status.
int Register(const CommandLine& command, const std::filesystem::path& executable,
             const std::filesystem::path& unitFolder, const ConnectManager& connect, std::ostream& out,
             std::ostream& err);

}  // namespace zabrn::service
