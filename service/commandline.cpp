/*
 * Parses the registration switches and carries out INSTALL and UNINSTALL against a systemd service
 * manager. Register connects first. Install then keeps any existing unit file, writes the new one,
 * reloads and enables. On any failure it puts the earlier file back or removes the new one,
 * reloads again if the first reload happened, and rethrows. Uninstall checks that the file exists,
 * then disables, removes and reloads. Every failure reaches Register as an exception, which prints
 * the system's text and returns 1.
 */
#include "commandline.h"

#include <fstream>
#include <ostream>
#include <sstream>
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
    // The error code's message leaves out the path that ThrowErrno passes as the text.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
    return e.what();
}

// A unit file as it was before an install: its text and mode, or nothing.
struct UnitBefore {
    bool existed = false;
    std::string text;
    std::filesystem::perms mode{};
};

UnitBefore ReadUnitBefore(const std::filesystem::path& file) {
    UnitBefore before;
    // A missing file leaves existed false, so a failed install removes the new file instead.
    if (!std::filesystem::exists(file)) return before;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Throws before anything is written, so the install stops with the folder untouched.
    if (!in) throw std::system_error(std::make_error_code(std::errc::io_error));
    before.existed = true;
    before.text = std::move(text).str();
    // Kept because WriteUnitFile always writes mode 0644; the rollback restores the earlier mode.
    before.mode = std::filesystem::status(file).permissions();
    return before;
}

void Install(const std::filesystem::path& executable, const std::filesystem::path& unitFolder,
             systemd::ServiceManager& manager) {
    const UnitBefore before = ReadUnitBefore(unitFolder / UnitName());
    // Outside the try: if UnitText's ExecPath or the write throws, the target is still as it was,
    // so no rollback is needed.
    systemd::WriteUnitFile(unitFolder, UnitName(), UnitText(executable));
    // Tells the rollback whether systemd may have read the new unit and must read the folder
    // again.
    bool reloaded = false;
    try {
        manager.Reload();
        reloaded = true;
        manager.EnableUnitFiles({UnitName()});
    } catch (...) {
        // A failed install leaves the unit folder as it was: the earlier unit back, or none;
        // and systemd, if it had read the new one, reads the folder again.
        try {
            if (before.existed) {
                systemd::WriteUnitFile(unitFolder, UnitName(), before.text);
                std::filesystem::permissions(unitFolder / UnitName(), before.mode);
            } else {
                systemd::RemoveUnitFile(unitFolder, UnitName());
            }
            if (reloaded) manager.Reload();
        } catch (...) {
            // The install's own failure is the one to tell.
        }
        // Rethrows the failure of Reload or EnableUnitFiles, not any failure of the rollback.
        throw;
    }
}

void Uninstall(const std::filesystem::path& unitFolder, systemd::ServiceManager& manager) {
    // With no unit file, systemd is never asked, and Register prints the ENOENT text.
    if (!std::filesystem::exists(unitFolder / UnitName()))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    // Disables while the file is still there, then removes it, then reloads.
    manager.DisableUnitFiles({UnitName()});
    systemd::RemoveUnitFile(unitFolder, UnitName());
    manager.Reload();
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
    CommandLine command;
    // INSTALL is checked first, so giving both switches means Install.
    if (HasSwitch(args, "INSTALL"))
        command.action = Action::Install;
    else if (HasSwitch(args, "UNINSTALL"))
        command.action = Action::Uninstall;
    // Read whatever the action; it only mutes Register's success line.
    command.silent = HasSwitch(args, "SILENT");
    return command;
}

std::string UnitName() { return systemd::ServiceUnitName(kServiceName); }

std::string UnitText(const std::filesystem::path& executable) {
    return "[Unit]\n"
           "Description=" + std::string(kDisplayName) + "\n"
           "Wants=network-online.target\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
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
    // Any action other than Install goes to Uninstall.
    const bool install = command.action == Action::Install;
    try {
        // A failed connection is caught below like any other failure, before any file is touched.
        const std::unique_ptr<systemd::ServiceManager> manager = connect();
        if (install)
            Install(executable, unitFolder, *manager);
        else
            Uninstall(unitFolder, *manager);
    } catch (const std::exception& e) {
        // For example: Service "Zabrin Service" could not be installed: "Permission denied".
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
