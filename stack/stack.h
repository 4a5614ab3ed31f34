// What the three programs of the installation's server folders share: mysql/bin/mysqld,
// mysql/bin/mysql and apache/bin/httpd find the application root two folders above
// themselves, find Debian's programs, run them, and register systemd units through the
// project's systemd layer.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn::stack {

// A failure told to the user as it is, without a stack of causes.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application root: the folder two levels above the running program
// (<root>/mysql/bin/mysqld, <root>/apache/bin/httpd).
std::filesystem::path AppRoot();

// The full path of the first of the programs found in PATH or in Debian's program folders.
// Throws Failure naming the package to install when none is found.
std::filesystem::path FindProgram(std::initializer_list<std::string_view> names, std::string_view package);

// Runs a program to its end (an argument vector, no shell) with its standard input empty.
// Throws Failure with the program's output when it cannot start or does not end with
// status 0. Returns its standard output.
std::string RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args);

// The unit of a service name: the name escaped by systemd's rules, with ".service".
std::string UnitName(std::string_view serviceName);

// A service unit started at boot, after the network, and again after a crash: its
// description is the kind of server with the service's name in parentheses ("Zabrin's web
// server (NAME)"), and the lines of its [Service] section each end in a line feed.
std::string ServiceUnitText(std::string_view kind, std::string_view serviceName, std::string_view serviceLines);

// Throws Failure when the unit folder holds a unit of the service's name that another
// program wrote (its Description differs from that of text): installing would replace
// that service. A unit of this program's own, from an earlier install, may be replaced.
void RefuseOtherService(std::string_view serviceName, std::string_view text);

// Throws Failure when another service of this program already uses file, so that two
// servers would share it: a unit of the unit folder that ServiceUnitText wrote for the same
// kind under another name, whose command line (the words of its ExecStart) makes fileOf
// give the same file. fileOf answers an empty path when it cannot tell (a service whose
// settings are gone runs no server). what names the file in the message, and removal the
// command that removes a service by its name.
void RefuseSharedFile(std::string_view kind, std::string_view serviceName, const std::filesystem::path& file,
                      std::string_view what, std::string_view removal,
                      const std::function<std::filesystem::path(const std::vector<std::string>& command)>& fileOf);

// Writes the unit file of the service into the unit folder of the systemd layer, then has
// the service manager read it and start it at boot.
void InstallUnit(std::string_view serviceName, std::string_view text);
// Undoes InstallUnit. Throws Failure when there is no such unit file.
void RemoveUnit(std::string_view serviceName);

// Starts the service through systemd and waits until it runs; stops it and waits until it
// has stopped. Throws Failure when it does not get there.
void StartService(std::string_view serviceName);
void StopService(std::string_view serviceName);

// Runs the body of a program: a Failure or any other error goes to standard error as
// "<program>: <text>" and gives exit status 1.
int Main(std::string_view program, int argc, char** argv, int (*body)(const std::vector<std::string>& args));

}  // namespace zabrn::stack
