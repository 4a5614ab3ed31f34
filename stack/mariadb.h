// The installation's built-in MariaDB server: what its rendered my.ini says, how the data
// folder and the systemd unit are set up, and how the client reaches it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn::stack {

// The server's settings that the set-up needs, as MariaDB reads them from the server's
// groups of my.ini. Empty when my.ini does not give them.
struct ServerOptions {
    std::filesystem::path dataDir;
    std::filesystem::path socket;
    std::filesystem::path pidFile;
    std::string user;
};

// The output of my_print_defaults ("--name=value" lines, a later one winning); names may
// be written with '_' or '-'.
ServerOptions ParseServerOptions(std::string_view printed);
// The options of the server groups of myIni, read by MariaDB's own my_print_defaults.
// Throws Failure when the file is missing or names no data folder.
ServerOptions ReadServerOptions(const std::filesystem::path& myIni);

// The unit that runs the server with myIni: systemd counts it as running once the server
// accepts connections (it tells so itself, Type=notify).
std::string ServerUnitText(std::string_view serviceName, const std::filesystem::path& server,
                           const std::filesystem::path& myIni);

// mysqld --install NAME: sets up the data folder that appRoot/mysql/my.ini names, unless
// it holds a database already, and registers the unit NAME. As root, the server's account
// (user= of my.ini) is created when missing and owns the data folder, which only it may
// read; MariaDB's root then logs in without a password over the socket as the system's
// root. Otherwise the server runs as the calling user and MariaDB's root has an empty
// password. A data folder that a server of another service of this program uses is refused
// before anything is done. Throws Failure.
void InstallServer(std::string_view serviceName, const std::filesystem::path& appRoot);

// The client's arguments for what mysql was given: with a rendered my.ini its [client]
// settings come first, the client speaks utf8mb4 whatever the locale unless the arguments
// choose another character set, and a host that is "localhost" or not given means the
// server's socket (the client would take a given port for TCP).
std::vector<std::string> ClientArguments(const std::vector<std::string>& args, const std::filesystem::path& myIni);

// The text with every password literal in it replaced by '********': the string literal
// after IDENTIFIED BY (or IDENTIFIED BY PASSWORD), inside PASSWORD(...), and after USING or
// AS of IDENTIFIED VIA|WITH plugin. Words compare without regard to case; a literal may be
// quoted with ' or " and hold doubled quotes and backslash escapes; one left open runs to
// the end of the text.
std::string HidePasswords(std::string_view text);

// What the client writes to standard error, passed on with its passwords hidden. On a
// failing statement the client prints the statement between two lines of dashes (that is
// where a password would be): such a block is held until its closing line, any other line
// goes on as soon as it ends.
class PasswordFilter {
public:
    // The text that may be written now.
    std::string Feed(std::string_view chunk);
    // What is left once the client has ended.
    std::string Finish();

private:
    std::string pending_;  // the beginning of a line
    std::string block_;    // a printed statement since its opening line
    bool inBlock_ = false;
};

}  // namespace zabrn::stack
