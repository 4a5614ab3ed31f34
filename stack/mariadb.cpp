#include "mariadb.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "stack.h"
#include "systemd/unitfiles.h"

namespace zabrn::stack {

namespace fs = std::filesystem;

namespace {

// The description of the server's units, before the service's name.
constexpr std::string_view kServerKind = "Zabrin's MariaDB server";
// The server's option that names its settings file.
constexpr std::string_view kDefaultsFile = "--defaults-file=";

// Options that take their value as the next argument when written alone.
bool TakesValue(std::string_view arg) {
    for (const std::string_view option : {"-h", "-u", "-P", "-D", "-S", "-e", "--host", "--user", "--port",
                                          "--database", "--socket", "--execute", "--protocol"})
        if (arg == option) return true;
    return false;
}

struct Account {
    uid_t uid;
    gid_t gid;
};

Account CurrentAccount() { return {::geteuid(), ::getegid()}; }

// The system account the server runs as, created as a system account (no login, no home)
// when it is missing, as Debian's own MariaDB package does.
Account ServerAccount(const std::string& user) {
    if (const passwd* pw = ::getpwnam(user.c_str())) return {pw->pw_uid, pw->pw_gid};
    RunProgram(FindProgram({"useradd"}, "passwd"),
               {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                "/usr/sbin/nologin", "--comment", "MariaDB server", user});
    if (const passwd* pw = ::getpwnam(user.c_str())) return {pw->pw_uid, pw->pw_gid};
    throw Failure("the account " + user + " could not be created");
}

void Check(int result, const fs::path& path, const char* what) {
    if (result != 0)
        throw Failure(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// A folder of the server's own (socket, pid file): made when missing, owned by the server's
// account, open to everybody for reaching the socket.
void ServerFolder(const fs::path& folder, const Account& owner) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Failure("cannot create " + folder.string() + ": " + error.message());
    Check(::chown(folder.c_str(), owner.uid, owner.gid), folder, "cannot give");
    Check(::chmod(folder.c_str(), 0755), folder, "cannot open");
}

// A folder of our own in /tmp for setting up a data folder: it holds a name for the data
// folder, and the temp folder of the server that the set-up runs, the server's own.
class SetupFolder {
public:
    SetupFolder(const fs::path& dataDir, const Account& owner) {
        std::string pattern = "/tmp/zabrn-initdb.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw Failure(std::string("cannot create a temp folder: ") + std::strerror(errno));
        folder_ = pattern;
        try {
            // The server's account looks through it.
            Check(::chmod(folder_.c_str(), 0711), folder_, "cannot open");
            std::error_code error;
            fs::create_directory_symlink(dataDir, DataDir(), error);
            if (error) throw Failure("cannot name " + dataDir.string() + ": " + error.message());
            // A server removes at its start every temporary table it finds in its temp
            // folder, taking them for its own leftovers: in the shared /tmp, one that starts
            // meanwhile would take the set-up's tables from under it.
            Check(::mkdir(TempDir().c_str(), 0700), TempDir(), "cannot create");
            Check(::chown(TempDir().c_str(), owner.uid, owner.gid), TempDir(), "cannot give");
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
            throw;
        }
    }
    ~SetupFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    SetupFolder(const SetupFolder&) = delete;
    SetupFolder& operator=(const SetupFolder&) = delete;
    fs::path DataDir() const { return folder_ / "data"; }
    fs::path TempDir() const { return folder_ / "tmp"; }

private:
    fs::path folder_;
};

// Creates the system tables in an empty data folder, owned by the server's account.
// MariaDB's root may log in without a password: as root, over the socket and only as the
// system's root; otherwise with an empty password.
void InitialiseDataFolder(const fs::path& dataDir, const std::string& user, const Account& owner) {
    const bool root = ::geteuid() == 0;
    std::error_code error;
    fs::create_directories(dataDir, error);
    if (error) throw Failure("cannot create " + dataDir.string() + ": " + error.message());
    Check(::chown(dataDir.c_str(), owner.uid, owner.gid), dataDir, "cannot give");
    // mariadb-install-db is a shell script that splits paths at blanks, and it would read
    // them so from my.ini too: it gets a name of the folder without blanks and no my.ini.
    const SetupFolder setup(dataDir, owner);
    std::vector<std::string> args = {"--no-defaults", "--datadir=" + setup.DataDir().string(),
                                     "--tmpdir=" + setup.TempDir().string(), "--skip-test-db"};
    if (root) {
        args.push_back("--user=" + user);
        args.emplace_back("--auth-root-authentication-method=socket");
    } else {
        args.emplace_back("--auth-root-authentication-method=normal");
    }
    RunProgram(FindProgram({"mariadb-install-db", "mysql_install_db"}, "mariadb-server-core"), args);
}

}  // namespace

ServerOptions ParseServerOptions(std::string_view printed) {
    ServerOptions options;
    std::istringstream lines{std::string(printed)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("--")) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(2, equals - 2);
        for (char& c : name)
            if (c == '_') c = '-';
        const std::string value = line.substr(equals + 1);
        if (name == "datadir")
            options.dataDir = value;
        else if (name == "socket")
            options.socket = value;
        else if (name == "pid-file")
            options.pidFile = value;
        else if (name == "user")
            options.user = value;
    }
    return options;
}

ServerOptions ReadServerOptions(const fs::path& myIni) {
    if (!fs::is_regular_file(myIni))
        throw Failure(myIni.string() + " is missing: the setup wizard renders it from default/my.ini");
    // The groups that mariadbd reads from its defaults file.
    const ServerOptions options = ParseServerOptions(
        RunProgram(FindProgram({"my_print_defaults"}, "mariadb-client-core"),
                   {"--defaults-file=" + myIni.string(), "mysqld", "server", "mariadb", "mariadbd"}));
    if (options.dataDir.empty()) throw Failure(myIni.string() + " names no data folder (datadir)");
    if (options.dataDir.is_relative()) throw Failure(myIni.string() + ": the data folder must be a full path");
    return options;
}

std::string ServerUnitText(std::string_view serviceName, const fs::path& server, const fs::path& myIni) {
    return ServiceUnitText(kServerKind, serviceName,
                           // The server says when it accepts connections.
                           "Type=notify\n"
                           "ExecStart=" + systemd::ExecPath(server.string()) + " " +
                               systemd::ExecPath(std::string(kDefaultsFile) + myIni.string()) + "\n"
                           // Recovery after a crash may take long.
                           "TimeoutStartSec=900\n"
                           "TimeoutStopSec=900\n"
                           "LimitNOFILE=32768\n");
}

namespace {

// The data folder of the server that a unit's command line runs; empty when its settings
// are gone, so that it runs no server.
fs::path DataFolderOf(const std::vector<std::string>& command) {
    for (const std::string& word : command) {
        if (!word.starts_with(kDefaultsFile)) continue;
        try {
            return ReadServerOptions(word.substr(kDefaultsFile.size())).dataDir;
        } catch (const Failure&) {
            break;
        }
    }
    return {};
}

}  // namespace

void InstallServer(std::string_view serviceName, const fs::path& appRoot) {
    const fs::path myIni = appRoot / "mysql" / "my.ini";
    UnitName(serviceName);  // an empty name is refused before anything is done
    const ServerOptions options = ReadServerOptions(myIni);
    const fs::path server = FindProgram({"mariadbd", "mysqld"}, "mariadb-server-core");
    const std::string unit = ServerUnitText(serviceName, server, myIni);
    RefuseOtherService(serviceName, unit);
    // A second server over the same data folder would break both.
    RefuseSharedFile(kServerKind, serviceName, options.dataDir, "data folder", "mysqld --remove", DataFolderOf);

    // Only root can run the server as another account.
    const std::string user = options.user.empty() ? std::string("root") : options.user;
    const Account owner = ::geteuid() == 0 && user != "root" ? ServerAccount(user) : CurrentAccount();
    for (const fs::path& file : {options.socket, options.pidFile})
        if (!file.empty() && file.has_parent_path()) ServerFolder(file.parent_path(), owner);

    if (!fs::exists(options.dataDir / "mysql")) InitialiseDataFolder(options.dataDir, user, owner);
    // The tables and logs are the server's alone.
    Check(::chown(options.dataDir.c_str(), owner.uid, owner.gid), options.dataDir, "cannot give");
    Check(::chmod(options.dataDir.c_str(), 0700), options.dataDir, "cannot close");

    InstallUnit(serviceName, unit);
}

std::vector<std::string> ClientArguments(const std::vector<std::string>& args, const fs::path& myIni) {
    std::string host;
    bool transportChosen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool separate = TakesValue(arg) && i + 1 < args.size();
        const std::string value = separate ? args[i + 1] : std::string();
        if (arg == "-h" || arg == "--host")
            host = value;
        else if (arg.starts_with("--host="))
            host = arg.substr(7);
        else if (arg.starts_with("-h") && !arg.starts_with("--"))
            host = arg.substr(2);
        else if (arg.starts_with("-S") || arg.starts_with("--socket") || arg.starts_with("--protocol"))
            transportChosen = true;
        if (separate) ++i;
    }
    std::vector<std::string> out;
    if (!myIni.empty()) out.push_back("--defaults-file=" + myIni.string());
    // Under a locale that is not UTF-8 (LANG=C) the client would speak latin1, and the
    // server would store names and passwords outside ASCII changed. Before the given
    // arguments, so that a character set given there wins.
    out.emplace_back("--default-character-set=utf8mb4");
    out.insert(out.end(), args.begin(), args.end());
    // Last: a port given before it would switch the client back to TCP.
    if (!myIni.empty() && !transportChosen && (host.empty() || host == "localhost"))
        out.emplace_back("--protocol=socket");
    return out;
}

namespace {

// The line of dashes around a statement that the client prints.
constexpr std::string_view kStatementRule = "--------------";
// What stands in a hidden text's place, between its quotes.
constexpr std::string_view kHidden = "********";

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Where the string literal opened at text[at] ends (one past its closing quote); npos when
// it is left open.
std::size_t LiteralEnd(std::string_view text, std::size_t at) {
    const char quote = text[at];
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (i + 1 < text.size() && text[i + 1] == quote)
                ++i;
            else
                return i + 1;
        }
    }
    return std::string_view::npos;
}

// Where the comment that begins at text[at] ends (one past it; the end of the text for one
// left open), or npos when none begins there: "#" and "-- " (two dashes and a blank or a
// control character) up to the end of the line, "/*" up to "*/". The client passes them on
// with --comments. "/*!" and "/*M!" are no comments: the server reads what they hold.
std::size_t CommentEnd(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at);
    const auto endOf = [&](std::string_view close, std::size_t opener) {
        const std::size_t found = text.find(close, at + opener);
        return found == std::string_view::npos ? text.size() : found + close.size();
    };
    if (rest.starts_with('#')) return endOf("\n", 1);
    if (rest.starts_with("--") && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' '))
        return endOf("\n", 2);
    if (rest.starts_with("/*") && !rest.starts_with("/*!") && !rest.starts_with("/*M!")) return endOf("*/", 2);
    return std::string_view::npos;
}

// Splits SQL text, in order, into its string literals, part(literal, true), each with its
// quotes (a literal left open runs to the end), and the text between them, part(text,
// false); names between back-quotes and comments belong to that text, as the server reads
// them (a quote there opens no literal). True when the text ends inside a literal that it
// leaves open.
bool SqlParts(std::string_view text, const std::function<void(std::string_view, bool)>& part) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t comment = CommentEnd(text, i); comment != std::string_view::npos) {
            i = comment;
        } else if (text[i] == '`') {
            const std::size_t close = text.find('`', i + 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (IsQuote(text[i])) {
            part(text.substr(from, i - from), false);
            const std::size_t end = LiteralEnd(text, i);
            if (end == std::string_view::npos) {
                part(text.substr(i), true);
                return true;
            }
            part(text.substr(i, end - i), true);
            from = i = end;
        } else {
            ++i;
        }
    }
    part(text.substr(from), false);
    return false;
}

// True when the statement sets or checks a password: outside its literals it holds the
// word IDENTIFIED or a word with PASSWORD in it (SET PASSWORD, PASSWORD(...),
// OLD_PASSWORD(...), mysql_native_password, ...), in any letter case.
bool TouchesPassword(std::string_view statement) {
    bool touches = false;
    SqlParts(statement, [&](std::string_view text, bool literal) {
        if (literal) return;
        std::string word;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            const char c = i < text.size() ? text[i] : ' ';
            if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$') {
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                continue;
            }
            touches = touches || word == "IDENTIFIED" || word.find("PASSWORD") != std::string::npos;
            word.clear();
        }
    });
    return touches;
}

// The text that follows a statement that sets or checks a password, its error above all,
// which may quote a piece of the statement cut anywhere ("near '...'"): in each message
// (one begins at each line that begins with "ERROR"), everything from its first quote that
// opens a text (one that does not follow a letter or digit, as in "can't") to its end is
// replaced by '********'.
std::string HideQuoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!IsQuote(c) || (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0)) {
            out += c;
            ++i;
            continue;
        }
        out.append(1, c).append(kHidden).append(1, c);
        const std::size_t next = text.find("\nERROR", i);
        i = next != std::string_view::npos ? next : text.ends_with('\n') ? text.size() - 1 : text.size();
    }
    return out;
}

// The statement with every string literal in it replaced by '********'.
std::string HideLiterals(std::string_view statement) {
    std::string out;
    SqlParts(statement, [&](std::string_view text, bool literal) {
        if (literal)
            out.append(1, text.front()).append(kHidden).append(1, text.front());
        else
            out.append(text);
    });
    return out;
}

}  // namespace

std::string HidePasswords(std::string_view statement) {
    return TouchesPassword(statement) ? HideLiterals(statement) : std::string(statement);
}

std::string PasswordFilter::Feed(Stream stream, std::string_view chunk) {
    std::string& pending = streams_[stream].pending;
    pending.append(chunk);
    std::string out;
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
        out += Line(stream, std::string_view(pending).substr(from, end + 1 - from));
    pending.erase(0, from);
    return out;
}

PasswordFilter::Rest PasswordFilter::Finish() {
    // Standard output first: a statement that it shows last may decide how the errors are shown.
    Rest rest;
    for (const auto& [stream, text] : {std::pair{kOutput, &rest.output}, std::pair{kErrors, &rest.errors}}) {
        const std::string last = std::exchange(streams_[stream].pending, {});
        if (!last.empty()) *text += Line(stream, last);
        *text += Release(streams_[stream]);
    }
    return rest;
}

std::string PasswordFilter::Line(Stream stream, std::string_view line) {
    StreamState& state = streams_[stream];
    const bool rule = (line.ends_with('\n') ? line.substr(0, line.size() - 1) : line) == kStatementRule;
    if (state.place == Place::kStatement) {
        state.held.append(line);
        // A line of dashes inside a literal (a password may hold one) is part of the statement.
        if (!rule || SqlParts(state.held, [](std::string_view, bool) {})) return {};
        return EndStatement(state);
    }
    if (rule) {
        std::string out = Release(state);
        state.held.assign(line);
        state.place = Place::kStatement;
        return out;
    }
    if (state.place == Place::kAfterSecret || (state.place == Place::kLoose && stream == kErrors)) {
        state.held.append(line);
        return {};
    }
    return std::string(line);
}

std::string PasswordFilter::EndStatement(StreamState& state) {
    const std::string statement = std::exchange(state.held, {});
    const bool touches = TouchesPassword(statement);
    secretSeen_ = secretSeen_ || touches;
    state.place = touches ? Place::kAfterSecret : Place::kAfter;
    return touches ? HideLiterals(statement) : statement;
}

std::string PasswordFilter::Release(StreamState& state) {
    switch (state.place) {
        case Place::kStatement:
            return EndStatement(state);
        case Place::kAfterSecret:
            return HideQuoted(std::exchange(state.held, {}));
        case Place::kLoose:
            return secretSeen_ ? HideQuoted(std::exchange(state.held, {})) : std::exchange(state.held, {});
        case Place::kAfter:
            break;
    }
    return std::exchange(state.held, {});
}

}  // namespace zabrn::stack
