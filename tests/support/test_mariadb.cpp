/*
 * Runs one throwaway MariaDB server per test program, made on the first call of Instance. Start
 * makes a temp dir, sets up its data dir with mariadb-install-db, writes ODBC config files there
 * and points ODBCSYSINI and ODBCINI at them, then starts mariadbd with a bootstrap script that
 * creates the test database and user, and waits until the DSN connects. Later helpers reach the
 * server through that DSN, or as root by its socket or port. Kill, Freeze, Thaw and Restart act on
 * serverPid_, which StopServer resets to 0.
 */
#include "support/test_mariadb.h"

#include "odbc/odbc.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef ZABRN_SOURCE_DIR
#error "ZABRN_SOURCE_DIR must name the source tree"
#endif
#ifndef ZABRN_MARIADB_ODBC_DRIVER
// An empty driver path leaves FindOdbcDriver to its environment variable and fixed paths.
#define ZABRN_MARIADB_ODBC_DRIVER ""
#endif

namespace fs = std::filesystem;

namespace zabrn::test {

namespace {

constexpr const char* kDirPrefix = "zabrn-mariadb.";
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Server settings that keep a throwaway instance small and quick to start.
const std::vector<std::string> kServerTuning = {
    "--skip-log-bin",
    "--skip-name-resolve",
    "--character-set-server=utf8mb4",
    "--collation-server=utf8mb4_general_ci",
    "--innodb-buffer-pool-size=32M",
    "--innodb-log-file-size=8M",
    "--innodb-flush-log-at-trx-commit=2",
    "--innodb-doublewrite=0",
    "--innodb-temp-data-file-path=ibtmp1:4M:autoextend",
};

// The stream is closed in its own scope before chmod, so the text is flushed first; a failed open
// or write throws.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string Tail(const std::string& text, std::size_t length) {
    // E.g. a 5000-character log with length 4000 gives "..." followed by its last 4000 characters.
    return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

std::string FindProgram(std::initializer_list<const char*> names) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string dir; std::getline(list, dir, ':');)
            if (!dir.empty()) dirs.push_back(dir);
    }
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin"})
        dirs.emplace_back(dir);
    // Each name is sought in every dir, PATH first, before the next name is tried, so
    // mariadb-install-db anywhere wins over mysql_install_db.
    for (const char* name : names)
        for (const std::string& dir : dirs) {
            const std::string candidate = dir + '/' + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    std::string list;
    for (const char* name : names) list += std::string(list.empty() ? "" : " or ") + name;
    throw std::runtime_error("cannot find " + list + " (is mariadb-server installed?)");
}

std::string CurrentUserName() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return "root";
}

std::string RandomPassword() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // sizeof kChars counts the terminating NUL, so the top index is sizeof - 2 = 61, covering
    // exactly the 62 letters and digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string out;
    for (int i = 0; i < 20; ++i) out += kChars[pick(device)];
    return out;
}

// Runs a program to its end; returns its exit status (-1 when it did not end normally).
int RunToEnd(const std::vector<std::string>& args, const std::string& logPath,
             std::chrono::seconds timeout) {
    const pid_t pid = Spawn(args, logPath);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A program ended by a signal counts as -1, like one that timed out.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        // At the deadline the child is killed and reaped, so no zombie is left.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Removes temp dirs of earlier test programs that died without cleaning up.
void RemoveStaleDirs(const std::string& tmp) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kDirPrefix)) continue;
        const std::string owner = ReadFile((entry.path() / "owner.pid").string());
        // A missing or unreadable owner.pid gives 0, and such a dir is kept.
        const long pid = std::strtol(owner.c_str(), nullptr, 10);
        // Only ESRCH (no such process) removes the dir; a live process, even one this user may not
        // signal, keeps it.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

std::string TempRoot() {
    std::string tmp = "/tmp";
    if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env) tmp = env;
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    // The server's socket path must stay within the limit of a Unix socket address.
    if (tmp.size() + std::strlen(kDirPrefix) + 20 > 100) tmp = "/tmp";
    return tmp;
}

// Lines that are blank or begin with "--" are dropped; the rest are gathered until one ends in
// ';', which with what follows it is erased before the statement is stored, so a ';' inside a line
// never splits.
std::vector<std::string> SplitSchemaScript(const std::string& text) {
    std::vector<std::string> statements;
    std::stringstream lines(text);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
        current += line;
        current += '\n';
        const auto last = line.find_last_not_of(" \t\r");
        if (line[last] == ';') {
            current.erase(current.find_last_of(';'));
            statements.push_back(current);
            current.clear();
        }
    }
    // Text after the last ';' becomes a statement too, unless it is only whitespace.
    if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
    return statements;
}

}  // namespace

std::string FindOdbcDriver() {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("ZABRN_TEST_ODBC_DRIVER"); path != nullptr && *path)
        candidates.emplace_back(path);
    if (*ZABRN_MARIADB_ODBC_DRIVER) candidates.emplace_back(ZABRN_MARIADB_ODBC_DRIVER);
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so",
                             "/usr/lib/aarch64-linux-gnu/odbc/libmaodbc.so",
                             "/usr/lib64/libmaodbc.so", "/usr/lib/odbc/libmaodbc.so",
                             "/usr/local/lib/libmaodbc.so"})
        candidates.emplace_back(path);
    // The environment variable comes first, then the build-time path, then the fixed paths; the
    // first readable one wins.
    for (const std::string& path : candidates)
        if (::access(path.c_str(), R_OK) == 0) return path;
    throw std::runtime_error(
        "cannot find MariaDB Connector/ODBC (libmaodbc.so; is odbc-mariadb installed?)");
}

TestMariaDb& TestMariaDb::Instance() {
    static std::string failure;
    // The lambda runs once, at the first call; a failed start leaves instance null, so every later
    // call throws the same message without trying again.
    static std::unique_ptr<TestMariaDb> instance = [] {
        std::unique_ptr<TestMariaDb> db(new TestMariaDb());
        try {
            db->Start();
        } catch (const std::exception& e) {
            failure = std::string("test MariaDB server: ") + e.what();
            db.reset();
        }
        return db;
    }();
    if (!instance) throw std::runtime_error(failure);
    return *instance;
}

TestMariaDb::TestMariaDb() : ownerPid_(::getpid()) {}

TestMariaDb::~TestMariaDb() {
    // A forked child (a death test, say) that exits must not take the parent's server.
    if (::getpid() != ownerPid_) return;
    StopServer();
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::string TestMariaDb::OdbcConnectionString() const { return "DSN=" + dsn_; }

std::string TestMariaDb::AdoConnectionString() const {
    return "Provider=MSDASQL.1;Persist Security Info=False;Data Source=" + dsn_;
}

void TestMariaDb::Start() {
    const std::string tmp = TempRoot();
    // Stale dirs are cleared before a new one is made; owner.pid is written right after mkdtemp so
    // that other programs' cleanup sees this dir as live.
    RemoveStaleDirs(tmp);
    std::string pattern = tmp + '/' + kDirPrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    dir_ = pattern;
    dataDir_ = dir_ + "/data";
    WriteFile(dir_ + "/owner.pid", std::to_string(ownerPid_) + '\n', 0600);
    fs::create_directory(dir_ + "/tmp");
    password_ = RandomPassword();

    // The database and its user are made by the first start of the server (setting up the
    // data dir runs without grant tables, where users cannot be made).
    std::string bootstrap = "CREATE DATABASE IF NOT EXISTS `" + database_ + "`;\n";
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string account = "'" + user_ + "'@'" + host + "'";
        // The password has only letters and digits, so it needs no escaping inside the quoted
        // string.
        bootstrap += "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY '" + password_ + "';\n";
        bootstrap += "GRANT ALL PRIVILEGES ON `" + database_ + "`.* TO " + account + ";\n";
    }
    WriteFile(dir_ + "/bootstrap.sql", bootstrap, 0600);

    std::vector<std::string> install = {FindProgram({"mariadb-install-db", "mysql_install_db"}),
                                        "--no-defaults",
                                        "--auth-root-authentication-method=normal",
                                        "--datadir=" + dataDir_,
                                        "--skip-test-db",
                                        "--tmpdir=" + dir_ + "/tmp"};
    // Run as root, the server is given --user explicitly, here root itself, as mariadbd otherwise
    // refuses to run as root.
    if (::geteuid() == 0) install.push_back("--user=" + CurrentUserName());
    install.insert(install.end(), kServerTuning.begin(), kServerTuning.end());
    const std::string installLog = dir_ + "/install.log";
    if (RunToEnd(install, installLog, std::chrono::seconds(120)) != 0)
        throw std::runtime_error("mariadb-install-db failed:\n" + Tail(ReadFile(installLog), 4000));

    // The driver is registered under the name MariaDB, which odbc.ini's Driver= and the root
    // connection strings name.
    WriteFile(dir_ + "/odbcinst.ini",
              "[MariaDB]\n"
              "Description=MariaDB Connector/ODBC\n"
              "Driver=" + FindOdbcDriver() + "\n",
              0644);
    ::setenv("ODBCSYSINI", dir_.c_str(), 1);
    ::setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);

    // The port is free when chosen but may be taken before the server binds it: try again.
    for (int attempt = 1;; ++attempt) {
        // Each try picks a new port and rewrites odbc.ini, since the DSN carries the port.
        port_ = FreeTcpPort();
        WriteFile(dir_ + "/odbc.ini",
                  "[" + dsn_ + "]\n"
                  "Description=Zabrin test server\n"
                  "Driver=MariaDB\n"
                  "SERVER=127.0.0.1\n"
                  "PORT=" + std::to_string(port_) + "\n"
                  "DATABASE=" + database_ + "\n"
                  "USER=" + user_ + "\n"
                  "PASSWORD=" + password_ + "\n",
                  0600);
        try {
            // Only this first start runs the bootstrap; Restart starts without it, as the accounts
            // already live in the data dir.
            StartServer({"--init-file=" + dir_ + "/bootstrap.sql"});
            WaitUntilReady();
            return;
        } catch (const std::exception&) {
            // The log is read before the stop; only "Address already in use" leads to another try,
            // three in all, and any other failure is rethrown at once, with the server stopped.
            const bool portTaken = ErrorLogTail().find("Address already in use") != std::string::npos;
            StopServer();
            if (!portTaken || attempt == 3) throw;
        }
    }
}

void TestMariaDb::StartServer(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args = {FindProgram({"mariadbd", "mysqld"}),
                                     "--no-defaults",
                                     "--datadir=" + dataDir_,
                                     "--socket=" + dir_ + "/mysqld.sock",
                                     "--pid-file=" + dir_ + "/mysqld.pid",
                                     "--log-error=" + dir_ + "/error.log",
                                     "--tmpdir=" + dir_ + "/tmp",
                                     "--bind-address=127.0.0.1",
                                     "--port=" + std::to_string(port_)};
    if (::geteuid() == 0) args.push_back("--user=" + CurrentUserName());
    args.insert(args.end(), kServerTuning.begin(), kServerTuning.end());
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The server's own error log is error.log; its standard output and error go to server.out, and
    // ErrorLogTail reads both.
    serverPid_ = Spawn(args, dir_ + "/server.out");
}

void TestMariaDb::WaitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string lastError;
    for (;;) {
        int status = 0;
        // A server that ended is reaped here and serverPid_ set to 0, so StopServer will not
        // signal a reaped pid.
        if (::waitpid(serverPid_, &status, WNOHANG) == serverPid_) {
            serverPid_ = 0;
            throw std::runtime_error("mariadbd ended while starting (port " +
                                     std::to_string(port_) + "); its log:\n" + ErrorLogTail());
        }
        try {
            // Ready means a full login through the DSN, so the bootstrap accounts must exist too;
            // only odbc::Error is retried.
            odbc::Connection probe;
            probe.Open(OdbcConnectionString());
            return;
        } catch (const odbc::Error& e) {
            lastError = e.what();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("mariadbd did not answer on port " + std::to_string(port_) +
                                     " within " + std::to_string(kStartTimeout.count()) +
                                     " s; last error: " + lastError + "\nits log:\n" +
                                     ErrorLogTail());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void TestMariaDb::StopServer() {
    if (serverPid_ <= 0) return;
    ::kill(serverPid_, SIGKILL);
    int status = 0;
    // The wait is repeated when a signal interrupts it, so an interruption does not leave the
    // child unreaped.
    while (::waitpid(serverPid_, &status, 0) < 0 && errno == EINTR) {
    }
    serverPid_ = 0;
}

std::string TestMariaDb::ErrorLogTail() const {
    // The two logs are joined before cutting, so when both are long the tail shows mostly
    // server.out.
    return Tail(ReadFile(dir_ + "/error.log") + ReadFile(dir_ + "/server.out"), 4000);
}

void TestMariaDb::Kill() { StopServer(); }

void TestMariaDb::Freeze() {
    if (serverPid_ > 0) ::kill(serverPid_, SIGSTOP);
}

void TestMariaDb::Thaw() {
    if (serverPid_ > 0) ::kill(serverPid_, SIGCONT);
}

void TestMariaDb::Restart() {
    StopServer();
    // The same data dir and port_ are reused, so odbc.ini stays valid.
    StartServer();
    try {
        WaitUntilReady();
    } catch (...) {
        // A server that does not come up is killed, so none is left running.
        StopServer();
        throw;
    }
}

void TestMariaDb::ResetSchema() {
    const std::string script = ReadFile(std::string(ZABRN_SOURCE_DIR) + "/initdb/base.sql");
    if (script.empty())
        throw std::runtime_error(std::string("cannot read ") + ZABRN_SOURCE_DIR +
                                 "/initdb/base.sql");
    odbc::Connection connection;
    connection.Open(OdbcConnectionString());
    odbc::Command command(connection);
    // A connection left open by a test may hold a table: fail rather than wait for it.
    command.Execute("SET SESSION lock_wait_timeout = 10;"
                    "DROP DATABASE IF EXISTS `" + database_ + "`;"
                    "CREATE DATABASE `" + database_ + "`;"
                    "USE `" + database_ + "`");
    // The statements run one by one on the same connection, which has switched to the new database
    // with USE.
    for (const std::string& statement : SplitSchemaScript(script)) command.Execute(statement);
}

int TestMariaDb::SessionsRunning(const std::string& statement) {
    // The statement must equal a session's INFO exactly; the count is the first field of the only
    // row.
    return std::stoi(Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user_ +
                           "' AND INFO = '" + statement + "'")
                         .at(0)
                         .at(0));
}

TestMariaDb::CommitHold::CommitHold(TestMariaDb& db) {
    // Root logs in over the dir's Unix socket with an empty password.
    root_.Open("DRIVER=MariaDB;SERVER=localhost;SOCKET=" + db.dir_ + "/mysqld.sock;UID=root;PWD=");
    odbc::Command hold(root_);
    hold.Execute("BACKUP STAGE START");
    // BLOCK_COMMIT must follow START; while this connection holds it, commits of other sessions
    // wait until Release ends the stage.
    hold.Execute("BACKUP STAGE BLOCK_COMMIT");
}

void TestMariaDb::CommitHold::Release() {
    try {
        if (root_.IsOpen()) odbc::Command(root_).Execute("BACKUP STAGE END");
    } catch (const odbc::Error&) {
        // The server was killed or restarted: its lock went with it.
    }
    root_.Close();
}

void TestMariaDb::Exec(const std::string& sql) {
    odbc::Connection connection;
    connection.Open(OdbcConnectionString());
    odbc::Command(connection).Execute(sql);
}

void TestMariaDb::ExecAsRoot(const std::string& sql) {
    odbc::Connection connection;
    // Root connects by TCP to the server's port, unlike CommitHold's socket.
    connection.Open("DRIVER=MariaDB;SERVER=127.0.0.1;PORT=" + std::to_string(port_) + ";UID=root;PWD=");
    odbc::Command(connection).Execute(sql);
}

std::vector<std::vector<std::string>> TestMariaDb::Query(const std::string& sql) {
    odbc::Connection connection;
    connection.Open(OdbcConnectionString());
    odbc::DataSet data(connection);
    data.Open(sql);
    std::vector<std::vector<std::string>> rows;
    for (data.First(); !data.Eof(); data.Next()) {
        std::vector<std::string> row;
        for (std::size_t i = 0; i < data.FieldCount(); ++i) {
            const auto& field = data.Field(i);
            // A NULL field becomes the text "NULL", so it reads the same as the string "NULL".
            row.push_back(field ? *field : "NULL");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zabrn::test
