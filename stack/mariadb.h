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

// A statement that sets or checks a password with every string literal in it replaced by
// '********' (its quotes and a character set introducer before it kept); any other
// statement as it is. Such a statement holds, outside its literals, the word IDENTIFIED or a
// word with PASSWORD in it (SET PASSWORD, PASSWORD(...), OLD_PASSWORD(...), ...), in any
// letter case. A literal is quoted with ' or ", may hold doubled quotes and backslash
// escapes, and one left open runs to the end; a quote in a name between back-quotes, or in
// a comment (which the client passes on with --comments), opens none.
std::string HidePasswords(std::string_view statement);

// What the client writes on standard output and standard error, passed on with its
// passwords hidden. The client prints a statement between two lines of dashes: on standard
// error when it fails, on standard output for every statement with -v. Such a statement is
// held until its closing line (a line of dashes inside a literal does not close it) and
// passed on through HidePasswords. When it sets or checks a password, what follows it up to
// the next statement (its error) is held too and passed on with each message hidden from
// its first quote on. Standard error's lines before any statement there (with -v, every
// error: the failing statement is then on standard output, which the client writes later)
// are held until a statement comes or the client ends, and hidden so when a statement that
// sets or checks a password has come on either stream. Any other line goes on as soon as
// it ends.
class PasswordFilter {
public:
    enum Stream { kOutput, kErrors };
    // The text of the stream that may be written now.
    std::string Feed(Stream stream, std::string_view chunk);
    // What is left of each stream once the client has ended.
    struct Rest {
        std::string output, errors;
    };
    Rest Finish();

private:
    enum class Place {
        kLoose,        // before any statement
        kStatement,    // in a printed statement, held since its opening line
        kAfter,        // after a statement that touches no password
        kAfterSecret,  // after one that sets or checks a password: held
    };
    struct StreamState {
        std::string pending;  // the beginning of a line
        std::string held;
        Place place = Place::kLoose;
    };
    std::string Line(Stream stream, std::string_view line);
    // The statement held since its opening line, as it may be shown; it decides what
    // follows it.
    std::string EndStatement(StreamState& state);
    // What is held, as it may be shown, and no longer held.
    std::string Release(StreamState& state);

    StreamState streams_[2];
    bool secretSeen_ = false;  // a statement that sets or checks a password has come
};

}  // namespace zabrn::stack
