#include "mariadb.h"

#include <cctype>
#include <cerrno>
#include <cstring>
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

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

std::string Upper(std::string_view word) {
    std::string out(word);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Where the string literal opened at text[at] ends (one past its closing quote).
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
    return text.size();
}

}  // namespace

std::string HidePasswords(std::string_view text) {
    std::string out;
    // The last three words or signs before the current place, the latest last.
    std::string previous[3];
    const auto push = [&](std::string token) {
        previous[0] = std::move(previous[1]);
        previous[1] = std::move(previous[2]);
        previous[2] = std::move(token);
    };
    const auto secret = [&] {
        const std::string &a = previous[0], &b = previous[1], &c = previous[2];
        return (b == "IDENTIFIED" && c == "BY") || (a == "IDENTIFIED" && b == "BY" && c == "PASSWORD") ||
               (b == "PASSWORD" && c == "(") ||
               ((c == "USING" || c == "AS") && (a == "VIA" || a == "WITH"));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = LiteralEnd(text, i);
            if (secret())
                out.append(1, c).append("********").append(1, c);
            else
                out.append(text.substr(i, end - i));
            push("'");
            i = end;
        } else if (c == '`') {
            const std::size_t close = text.find('`', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
            out.append(text.substr(i, end - i));
            push("`");
            i = end;
        } else if (WordChar(c)) {
            std::size_t end = i;
            while (end < text.size() && WordChar(text[end])) ++end;
            out.append(text.substr(i, end - i));
            push(Upper(text.substr(i, end - i)));
            i = end;
        } else {
            out += c;
            if (!std::isspace(static_cast<unsigned char>(c))) push(std::string(1, c));
            ++i;
        }
    }
    return out;
}

std::string PasswordFilter::Feed(std::string_view chunk) {
    pending_.append(chunk);
    std::string out;
    std::size_t from = 0;
    for (std::size_t end; (end = pending_.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line = std::string_view(pending_).substr(from, end + 1 - from);
        const bool rule = line.substr(0, line.size() - 1) == kStatementRule;
        if (inBlock_) {
            block_.append(line);
            if (rule) {
                out += HidePasswords(block_);
                block_.clear();
                inBlock_ = false;
            }
        } else if (rule) {
            block_.assign(line);
            inBlock_ = true;
        } else {
            out += HidePasswords(line);
        }
    }
    pending_.erase(0, from);
    return out;
}

std::string PasswordFilter::Finish() {
    std::string rest = std::exchange(block_, {}) + std::exchange(pending_, {});
    inBlock_ = false;
    return HidePasswords(rest);
}

}  // namespace zabrn::stack
