// A private MariaDB server for test programs: its own data folder in a temp dir, a free
// loopback port, a user with a password, and an ODBC data source that names it. Tests reach
// it through the real unixODBC driver manager and MariaDB Connector/ODBC.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

#include "odbc/odbc.h"

namespace zabrn::test {

// The full path of MariaDB Connector/ODBC (libmaodbc.so). Throws std::runtime_error when it
// is not installed.
std::string FindOdbcDriver();

class TestMariaDb {
public:
    // The one server of this process, started on the first call (which must come before
    // any other ODBC use in the process: unixODBC reads ODBCSYSINI once). It is stopped and
    // its temp dir removed at process exit; the server also dies with the thread that
    // started it, so a killed test program leaves no server behind. Throws
    // std::runtime_error, with the server's error log, when it cannot be started; later
    // calls throw the same error at once.
    static TestMariaDb& Instance();

    TestMariaDb(const TestMariaDb&) = delete;
    TestMariaDb& operator=(const TestMariaDb&) = delete;
    ~TestMariaDb();

    int Port() const { return port_; }
    // The ODBC data source ("zabrn_test") in OdbcSysIni()/odbc.ini.
    const std::string& Dsn() const { return dsn_; }
    // The folder holding odbcinst.ini (driver "MariaDB") and odbc.ini; ODBCSYSINI names it
    // and ODBCINI its odbc.ini, in this process and the processes it starts.
    const std::string& OdbcSysIni() const { return dir_; }
    // "DSN=zabrn_test" (user and password come from the data source).
    std::string OdbcConnectionString() const;
    // "Provider=MSDASQL.1;Persist Security Info=False;Data Source=zabrn_test".
    std::string AdoConnectionString() const;
    const std::string& Database() const { return database_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }

    // Drops and recreates the database, then runs initdb/base.sql from the source tree.
    void ResetSchema();
    // Runs statements (several may be separated by ';'); throws zabrn::odbc::Error.
    void Exec(const std::string& sql);
    // Rows of a query as texts, SQL NULL as "NULL".
    std::vector<std::vector<std::string>> Query(const std::string& sql);
    // Runs statements as the server's root (no password), for what the test's user may not
    // do (making accounts); throws zabrn::odbc::Error.
    void ExecAsRoot(const std::string& sql);

    // Stops the server abruptly (SIGKILL), as a crash or a network cut would.
    void Kill();
    // Starts it again on the same port and data dir and waits until it answers.
    void Restart();
    // Stops the server's process where it stands (SIGSTOP), as a hung server would be:
    // connections stay open and nothing answers. Thaw lets it go on (SIGCONT).
    void Freeze();
    void Thaw();
    // How many sessions of the test user run the statement now (the server's process list).
    int SessionsRunning(const std::string& statement);

    // Holds back every commit on the server from its making until Release (or its end):
    // statements run, COMMIT waits (a backup lock, taken as root over the socket).
    class CommitHold {
    public:
        explicit CommitHold(TestMariaDb& db);
        ~CommitHold() { Release(); }
        CommitHold(const CommitHold&) = delete;
        CommitHold& operator=(const CommitHold&) = delete;
        // Lets the commits go; nothing when the server has gone meanwhile.
        void Release();

    private:
        odbc::Connection root_;
    };

    // Brings a stopped or frozen server back: thawed, then restarted.
    void Recover() {
        Thaw();
        Restart();
    }

private:
    TestMariaDb();
    void Start();
    void StartServer(const std::vector<std::string>& extraArgs = {});
    void WaitUntilReady();
    void StopServer();
    std::string ErrorLogTail() const;

    pid_t ownerPid_ = 0;
    pid_t serverPid_ = 0;
    int port_ = 0;
    std::string dir_;
    std::string dataDir_;
    std::string dsn_ = "zabrn_test";
    std::string database_ = "zabrn";
    std::string user_ = "zabrn";
    std::string password_;
};

// The ways the server fails its clients, for tests that run through each: stopped, and
// hanging (connections stay open and nothing answers). Recover() ends either.
struct Outage {
    const char* name;
    void (TestMariaDb::*begin)();
};
inline constexpr Outage kOutages[] = {{"database stopped", &TestMariaDb::Kill},
                                      {"database hanging", &TestMariaDb::Freeze}};

// A fixture for tests that need the database: each test starts from a fresh schema.
class MariaDbTest : public ::testing::Test {
protected:
    void SetUp() override { TestMariaDb::Instance().ResetSchema(); }
    static TestMariaDb& Db() { return TestMariaDb::Instance(); }
};

}  // namespace zabrn::test
