/*
 * Implements the helpers that stack.h declares: finding the application root and Debian's
 * programs, running a program to its end through QProcess, building unit text, and checking,
 * writing or removing unit files through the systemd layer. RefuseOtherService and
 * RefuseSharedFile read the units already in the unit folder and compare their Description and
 * ExecStart lines with what would be written, so they belong before InstallUnit, which overwrites
 * the file. InstallUnit and RemoveUnit connect to the service manager before touching the folder.
 * Main wraps a program's body with a QCoreApplication and turns an escaping exception into a
 * message and exit status 1.
 */
#include "stack.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "apppath/apppath.h"
#include "systemd/servicecontrol.h"
#include "systemd/servicemanager.h"
#include "systemd/unitfiles.h"

namespace zabrn::stack {

namespace fs = std::filesystem;

// ExecutableDir is the running program's folder, so two parent_path steps go from
// /opt/app/mysql/bin to /opt/app.
std::filesystem::path AppRoot() { return ExecutableDir().parent_path().parent_path(); }

std::filesystem::path FindProgram(std::initializer_list<std::string_view> names, std::string_view package) {
    std::vector<fs::path> folders;
    // The PATH folders are searched first, in their order, and empty entries are skipped rather
    // than read as the current folder; Debian's folders follow, and one that PATH already lists is
    // only checked twice.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string folder; std::getline(list, folder, ':');)
            if (!folder.empty()) folders.emplace_back(folder);
    }
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) folders.emplace_back(folder);
    // Our own programs carry the names of the ones they stand for: never take one of them.
    const fs::path self = ExecutablePath();
    // The names are the outer loop, so an earlier name anywhere beats a later one: with
    // {"mariadb", "mysql"}, /usr/bin/mariadb is taken before a mysql that stands earlier in PATH.
    for (const std::string_view name : names)
        for (const fs::path& folder : folders) {
            const fs::path candidate = folder / name;
            std::error_code error;
            // A folder also passes the X_OK check, hence the is_directory test; when equivalent
            // cannot compare the two paths, the error_code overload returns false and the
            // candidate is taken.
            if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate) &&
                !fs::equivalent(candidate, self, error))
                return candidate;
        }
    // Only the first name goes into the message, so names must hold at least one entry.
    throw Failure("cannot find " + std::string(*names.begin()) + " (is Debian's package " + std::string(package) +
                  " installed?)");
}

std::string RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
    QStringList arguments;
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    QProcess process;
    // Empty standard input: a program that reads input sees end of file at once instead of waiting
    // on the caller's terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QString::fromStdString(program.string()), arguments);
    // -1 waits with no time limit; both channels are read only after the end, and separately, so
    // the message shows all of standard output and then all of standard error.
    const bool ended = process.waitForFinished(-1);
    const std::string output = process.readAllStandardOutput().toStdString();
    const std::string errors = process.readAllStandardError().toStdString();
    // Three messages: a program that could not start gets Qt's error text, a normal exit with a
    // nonzero code gets "with exit status N", and a crash gets only "failed".
    if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::string text = program.filename().string() + " failed";
        if (process.error() == QProcess::FailedToStart)
            text += ": " + process.errorString().toStdString();
        else if (process.exitStatus() == QProcess::NormalExit)
            text += " with exit status " + std::to_string(process.exitCode());
        throw Failure(text + (errors.empty() && output.empty() ? "" : ":\n" + output + errors));
    }
    return output;
}

std::string UnitName(std::string_view serviceName) {
    // An empty name is refused here, before it reaches the escaping.
    if (serviceName.empty()) throw Failure("the service name is empty");
    return systemd::ServiceUnitName(serviceName);
}

std::string ServiceUnitText(std::string_view kind, std::string_view serviceName, std::string_view serviceLines) {
    // serviceLines goes in unchanged just before Restart=, so each of its lines must end in '\n';
    // for kind "MariaDB" and name "db" the description line is "Description=MariaDB (db)", which
    // RefuseOtherService and RefuseSharedFile then recognise.
    return "[Unit]\n"
           "Description=" + std::string(kind) + " (" + std::string(serviceName) + ")\n"
           "After=network.target\n"
           "\n"
           "[Service]\n" + std::string(serviceLines) +
           "Restart=on-abort\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

namespace {

std::unique_ptr<systemd::ServiceManager> ConnectManager() {
    try {
        // Any error of the layer becomes a Failure, which Main prints as "<program>: systemd
        // cannot be reached: ...".
        return systemd::ConnectServiceManager();
    } catch (const std::exception& e) {
        throw Failure(std::string("systemd cannot be reached: ") + e.what());
    }
}

// The first line of a unit's text that begins with key ("Description="); empty when none does.
std::string UnitLine(std::string_view text, std::string_view key) {
    std::istringstream lines{std::string(text)};
    // Only a prefix is compared, so the first matching line wins whatever section it stands in;
    // getline drops the '\n' but would keep a '\r'.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(key)) return line;
    return {};
}

std::string Description(std::string_view text) { return UnitLine(text, "Description="); }

// The text of a file; nothing when it cannot be opened.
std::optional<std::string> ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The words of a command line as systemd::ExecPath writes them: separated by blanks, a
// word with blanks between double quotes, "%%" for '%'.
std::vector<std::string> CommandWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    // A quote only toggles quoting and counts as the start of a word, so "" gives an empty word;
    // only a space separates. Example: "/a b/mysqld" --x=1%%2 gives [/a b/mysqld, --x=1%2]; a lone
    // '%' is kept.
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) words.push_back(std::exchange(word, {}));
            inWord = false;
        } else {
            if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// Paths naming one file: the same once symbolic links and "." or ".." are resolved.
bool SamePath(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    // weakly_canonical resolves the part of the path that exists; when it fails for one side, that
    // side is only normalised lexically, so the comparison falls back to text.
    const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    return (ea ? a.lexically_normal() : ca) == (eb ? b.lexically_normal() : cb);
}

}  // namespace

void RefuseOtherService(std::string_view serviceName, std::string_view text) {
    const fs::path existing = systemd::UnitFolder() / UnitName(serviceName);
    const std::optional<std::string> current = ReadText(existing);
    // No file, or one that cannot be read, leaves nothing to protect.
    if (!current) return;
    // Only the Description lines are compared: a unit of the same kind and name from an earlier
    // install matches and may be replaced.
    if (Description(*current) != Description(text))
        throw Failure("there is a service \"" + std::string(serviceName) + "\" already (" + existing.string() +
                      "), which this program did not install: choose another name");
}

void RefuseSharedFile(std::string_view kind, std::string_view serviceName, const fs::path& file, std::string_view what,
                      std::string_view removal,
                      const std::function<fs::path(const std::vector<std::string>& command)>& fileOf) {
    // For "Description=MariaDB (web)" the prefix is "Description=MariaDB (" and other becomes
    // "web", the text between it and the final ')'.
    const std::string prefix = "Description=" + std::string(kind) + " (";
    const std::string ownUnit = UnitName(serviceName);
    std::error_code error;
    // An error opening or walking the folder ends the loop quietly, so a missing unit folder
    // refuses nothing.
    for (fs::directory_iterator it(systemd::UnitFolder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path unit = it->path();
        std::error_code notFile;
        // The service's own unit is skipped so that installing it again does not refuse itself.
        if (unit.extension() != ".service" || unit.filename() == ownUnit || !it->is_regular_file(notFile)) continue;
        const std::string text = ReadText(unit).value_or("");
        const std::string description = Description(text);
        if (!description.starts_with(prefix) || !description.ends_with(")")) continue;
        const std::string other = description.substr(prefix.size(), description.size() - prefix.size() - 1);
        const std::string exec = UnitLine(text, "ExecStart=");
        if (exec.empty()) continue;
        // The "ExecStart=" prefix is stripped before splitting; which word names the file is for
        // fileOf to decide.
        const fs::path used = fileOf(CommandWords(std::string_view(exec).substr(std::string_view("ExecStart=").size())));
        if (!used.empty() && SamePath(used, file))
            throw Failure("the " + std::string(what) + " " + file.string() + " is used by the service \"" + other +
                          "\" already (" + unit.string() + "): two servers cannot share it. Remove that service first (" +
                          std::string(removal) + " \"" + other + "\") or install this one from another application root");
    }
}

void InstallUnit(std::string_view serviceName, std::string_view text) {
    const std::string unit = UnitName(serviceName);
    const std::unique_ptr<systemd::ServiceManager> manager = ConnectManager();
    // The manager is connected before the file is written, so when systemd cannot be reached
    // nothing is written; Reload comes before EnableUnitFiles so that the manager knows the new
    // file.
    systemd::WriteUnitFile(systemd::UnitFolder(), unit, text);
    manager->Reload();
    manager->EnableUnitFiles({unit});
}

void RemoveUnit(std::string_view serviceName) {
    const std::string unit = UnitName(serviceName);
    const fs::path folder = systemd::UnitFolder();
    // The unit file's existence is checked before connecting, so a wrong name fails without D-Bus.
    if (!fs::exists(folder / unit)) throw Failure("there is no service \"" + std::string(serviceName) + "\"");
    const std::unique_ptr<systemd::ServiceManager> manager = ConnectManager();
    // Disabled while the file still exists, then removed, then a reload so the manager drops the
    // unit.
    manager->DisableUnitFiles({unit});
    systemd::RemoveUnitFile(folder, unit);
    manager->Reload();
}

void StartService(std::string_view serviceName) {
    const std::string unit = UnitName(serviceName);
    // UnitName refuses an empty name and gives the unit for the journalctl hint; the wait itself
    // gets the plain service name.
    if (!systemd::StartServiceAndWait("", std::string(serviceName)))
        throw Failure("the service \"" + std::string(serviceName) + "\" did not start (journalctl -u '" + unit + "')");
}

void StopService(std::string_view serviceName) {
    const std::string unit = UnitName(serviceName);
    if (!systemd::StopServiceAndWait("", std::string(serviceName)))
        throw Failure("the service \"" + std::string(serviceName) + "\" did not stop (journalctl -u '" + unit + "')");
}

int Main(std::string_view program, int argc, char** argv, int (*body)(const std::vector<std::string>& args)) {
    // D-Bus and child processes want an application object.
    QCoreApplication app(argc, argv);
    try {
        return body(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace zabrn::stack
