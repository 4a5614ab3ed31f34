#include "commandline.h"

#include <ostream>
#include <system_error>

#include "strlist.h"
#include "systemd/unitfiles.h"

namespace zabrn::service {

namespace {

bool HasSwitch(const std::vector<std::string_view>& args, std::string_view word) {
    for (const std::string_view arg : args)
        if (!arg.empty() && (arg.front() == '-' || arg.front() == '/') && EqualsIgnoreCase(arg.substr(1), word))
            return true;
    return false;
}

// The system's own text for a failure: the bare error of a file operation, the manager's
// message for the rest.
std::string SystemErrorText(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
    return e.what();
}

void Install(const std::filesystem::path& executable, const std::filesystem::path& unitFolder,
             systemd::ServiceManager& manager) {
    systemd::WriteUnitFile(unitFolder, UnitName(), UnitText(executable));
    manager.Reload();
    manager.EnableUnitFiles({UnitName()});
}

void Uninstall(const std::filesystem::path& unitFolder, systemd::ServiceManager& manager) {
    if (!std::filesystem::exists(unitFolder / UnitName()))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    manager.DisableUnitFiles({UnitName()});
    systemd::RemoveUnitFile(unitFolder, UnitName());
    manager.Reload();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
    CommandLine command;
    if (HasSwitch(args, "INSTALL"))
        command.action = Action::Install;
    else if (HasSwitch(args, "UNINSTALL"))
        command.action = Action::Uninstall;
    command.silent = HasSwitch(args, "SILENT");
    return command;
}

std::string UnitName() { return systemd::EscapeUnitName(kServiceName) + ".service"; }

std::string UnitText(const std::filesystem::path& executable) {
    return "[Unit]\n"
           "Description=" + std::string(kDisplayName) + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + systemd::ExecPath(executable.string()) + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

int Register(const CommandLine& command, const std::filesystem::path& executable,
             const std::filesystem::path& unitFolder, const ConnectManager& connect, std::ostream& out,
             std::ostream& err) {
    const bool install = command.action == Action::Install;
    try {
        const std::unique_ptr<systemd::ServiceManager> manager = connect();
        if (install)
            Install(executable, unitFolder, *manager);
        else
            Uninstall(unitFolder, *manager);
    } catch (const std::exception& e) {
        err << "Service \"" << kDisplayName << "\" could not be " << (install ? "installed" : "uninstalled") << ": \""
            << SystemErrorText(e) << "\"\n";
        err.flush();
        return 1;
    }
    if (!command.silent) {
        out << (install ? "Service installed successfully" : "Service uninstalled successfully") << "\n";
        out.flush();
    }
    return 0;
}

}  // namespace zabrn::service
