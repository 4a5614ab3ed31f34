// The setup wizard's installation routines: probing ports and service names, the local
// addresses, folder listings, starting a program and waiting for it, the ODBC data source,
// SQL scripts and configuration templates. They decide nothing about the wizard's pages;
// the caller decides what to do with each result. Routines that only probe answer with a
// Boolean; routines that write throw.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "systemd/servicemanager.h"

namespace zabrn::odbc {
class Connection;
}

namespace zabrn::setup {

// One of two values, both computed by the caller before the call.
template <typename T>
T IfThenVariant(bool flag, T trueValue, T falseValue) {
    return flag ? std::move(trueValue) : std::move(falseValue);
}

// True when a TCP listener can be opened on the dotted IPv4 address and the port as the
// servers open theirs: a socket with address reuse is bound, put into the listening state
// and closed at once. A port that another socket listens on is taken; connections left in
// TIME_WAIT by a server that stopped a moment ago do not take it. Every failure (the port is
// taken, the address is not local, a port outside 1..65535) gives false.
bool IsPortFree(int port, const std::string& address);

// True when no systemd service unit of that name exists: the name as a unit name by
// systemd's escaping, with ".service", looked up without regard to letter case in the
// system's unit folders (only the unit folder of the systemd layer when
// ZABRN_SYSTEMD_UNIT_DIR names one). False also for a name that cannot be a service of the
// installation: an empty one, one holding a double quote or a control character, one that
// the installing program's command line cannot carry as it is (a blank and a trailing
// backslash, bytes that are not UTF-8), and one whose unit name is longer than systemd takes
// (255 characters, and a byte outside ASCII letters and digits takes four).
bool IsServiceNameFree(std::string_view name);

// Appends the IPv4 addresses of the local host name, in the order of the lookup, then those
// of the machine's network interfaces, each in dotted form and only when the list does not
// hold it yet. A host name that cannot be read or resolved adds none of its own.
void AddLocalAddresses(std::vector<std::string>& items);

// Appends the names of the files directly in the folder (hidden ones included, folders left
// out), in the order of the folder listing. A missing folder adds nothing.
void ListFiles(const std::string& dir, std::vector<std::string>& list);

// The text between double quotes when it holds a blank, else the text unchanged.
std::string QuoteIfSpaced(std::string_view s);

// Splits a command line into its words by the Windows rules: the first word (the program)
// runs to its closing quote when it opens with one, else to the first blank or tab; later
// words are separated by blanks and tabs outside quotes, a quote opens or closes a quoted
// run, "" inside a quoted run is one quote, and 2n backslashes before a quote give n
// backslashes (the quote then acts as one), 2n+1 give n and a literal quote. Backslashes
// elsewhere stay as they are.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// How a program that RunAndWait started has ended.
struct ProgramEnd {
    // False when it could not be started; it has ended otherwise.
    bool started = false;
    // Empty when it ended with exit status 0. Otherwise the program's own account of its
    // failure, one line each: the last lines that it wrote to standard error, then how it
    // ended ("mysqld ended with exit status 1", "... was killed by signal 9"), or why it
    // could not be started.
    std::string failure;
};

// Starts the program exe (a full path) with the words of params, which form with the
// quoted path one command line (see SplitCommandLine), and waits for its end. The program
// runs without a shell, in its own folder, with this process's environment; its output
// goes to this process's output, and what it writes to standard error as well, once it
// has ended. Its standard input is the text input and then ends, so a program never waits
// for a reader of its own: what must not be seen on a command line (a statement with a
// password, which every local user can read there) goes in input. Nothing is cut: a long
// statement or path reaches the program whole.
ProgramEnd RunAndWait(const std::string& exe, const std::string& params, const std::string& input = {});

// The system's odbc.ini: in the folder named by ODBCSYSINI, else /etc.
std::filesystem::path SystemOdbcIni();

// Why the system's odbc.ini cannot give the value of key back exactly, or an empty text
// when it can: unixODBC drops blanks, tabs and other white space at either end of a value
// (also when the value is braced or quoted; the MariaDB driver trims a braced value of a
// connection string too), a line break or a zero byte ends it, and a line of the file
// ("KEY=value") holds at most 999 bytes.
std::string OdbcIniCannotHold(std::string_view key, std::string_view value);

// Writes the system data source name for the MariaDB driver as it is registered in
// odbcinst.ini (beside odbc.ini): the whole [name] section is replaced, with Driver,
// DATABASE (left out when empty), PORT (left out when empty), PWD, SERVER, UID, SOCKET
// (left out when empty: the Unix socket that the server "localhost" stands for) and
// CHARSET=utf8mb4 in this order, and [ODBC Data Sources] names the driver for it. Other sections stay as they
// were. The file holds the password, so it is made readable by its owner only. Written
// through unixODBC's installer, so this process's later connections see the new
// definition. A value that the file cannot give back exactly (OdbcIniCannotHold) is
// refused before anything is written. Throws std::runtime_error with the file's name and
// the reason.
void CreateOdbcDataSource(const std::string& name, const std::string& server, const std::string& user,
                          const std::string& password, const std::string& database, const std::string& port,
                          const std::string& socket = {});

// A file that the installation cannot read or write; what() is the reason ("File not
// found", "Invalid filename", "File access denied", or the system's text) and the path.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The statements of a SQL script in file order. Each line is trimmed of characters 0 to 32;
// empty lines and lines that begin with "--" are skipped; the other lines are joined with
// one blank until a line that ends in ";" ends the statement, which keeps its ";". Text
// after the last such line is not a statement. Throws FileError.
std::vector<std::string> ReadSqlScript(const std::string& fileName);

// Runs the statements one by one on the connection, opening it with the connection string
// whenever it is closed. A statement that fails is shown through showFailure (the
// statement, a line break and the error) and skipped.
void ExecuteSqlScript(odbc::Connection& connection, const std::string& connectionString,
                      const std::vector<std::string>& statements,
                      const std::function<void(const std::string&)>& showFailure);

// Who may read a rendered file: its mode bits, and its group (-1 keeps the writer's; a
// group that cannot be given leaves the file to its owner alone).
struct FileAccess {
    unsigned mode = 0644;
    long group = -1;
};

// The values that a configuration template receives.
struct TemplateValues {
    std::string appRoot;  // the application root, ending in "/"
    std::string dbName, dbHost, dbPass, dbPort, dbUser, httpPort, httpHost;
};

// Renders fileName from its template appRoot + "default/" + its file name: the template's
// bytes with "%app%", "%mysql_db%", "%mysql_host%", "%mysql_pass%", "%mysql_port%",
// "%mysql_user%", "%httpd_port%" and "%httpd_host%" replaced in this order, each in the
// result of the one before (case-sensitive; inserted text is not searched again by the
// same replacement). In a PHP file (a name ending in ".php") the placeholders stand inside
// single-quoted PHP strings, and each value is inserted as PhpQuoted gives it, so that PHP
// reads every value back byte for byte. The target is not touched when the template cannot
// be read. The target gets the access given before a byte is written into it, also when
// it exists. Throws FileError.
void ApplyConfig(const TemplateValues& values, const std::string& fileName, const FileAccess& access = {});

// A text as the inside of a single-quoted PHP string, whatever it holds: each backslash
// and single quote escaped, and each percent sign set between two string ends ('.'%'.'),
// so that neither it nor a later replacement of ApplyConfig can form a placeholder.
std::string PhpQuoted(std::string_view text);

// The host that reaches a server over TCP the way the ODBC driver does, given a host and
// a port: "localhost" (in any letter case) and an empty host become 127.0.0.1, which
// PHP's mysqli would otherwise take for its Unix socket; any other host stays as it is.
std::string TcpHost(std::string_view host);

// A MySQL name between back-quotes, each back-quote in it doubled.
std::string SqlName(std::string_view name);
// A MySQL string literal: between single quotes, each single quote and backslash doubled.
std::string SqlString(std::string_view text);

// The statements, in order, that make the application's user at "localhost" with its
// password, give it every right on its database, and set root's password. Every name and
// password is quoted, so none can change what a statement does; in the grant, "_", "%" and
// "\" of the database name are escaped as well, so that it covers that database alone.
std::vector<std::string> SecurityStatements(const std::string& user, const std::string& password,
                                            const std::string& database, const std::string& rootPassword);

// Lets the service start only after the dependency has started, and only with it: the
// drop-in <service's unit>.d/database.conf in the unit folder of the systemd layer, with
// After= and Requires= the dependency's unit, is written as a whole (a later call replaces
// it); then the service manager reads its units again. Throws when either fails.
void AddServiceDependency(const std::string& service, const std::string& dependency,
                          const systemd::ConnectManager& connect = [] { return systemd::ConnectServiceManager(); });

}  // namespace zabrn::setup
