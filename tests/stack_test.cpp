// The installation's MariaDB and Apache as the setup wizard sets them up: the real default/
// templates rendered into a temp application root (with a blank in its path), the real
// mysql/bin/mysqld, mysql/bin/mysql and apache/bin/httpd (run under a locale that is not
// UTF-8), the wizard's data source through the real ODBC driver, and systemd's manager faked
// on a private bus that runs the units they register as child processes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/test_mariadb.h"
#include "systemd/servicecontrol.h"
#include "routines.h"
#include "systemd/servicemanager.h"
#include "systemd/unitfiles.h"

namespace fs = std::filesystem;
using zabrn::test::ReadFile;

namespace {

constexpr const char* kDbService = "Zabrin DB";
constexpr const char* kDbUnit = "Zabrin\\x20DB.service";
constexpr const char* kWebService = "Zabrin Web";
constexpr const char* kWebUnit = "Zabrin\\x20Web.service";
// The application's account, with a password that SQL, the shell and PHP would each
// take apart if it were pasted into them unquoted.
constexpr const char* kUser = "zabrn";
constexpr const char* kPassword = "it's \"$x\" \\ ;";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string SqlText(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// An application root as the setup wizard leaves it before its run: the programs, the web
// page and the four configuration files rendered from default/.
class Installation {
public:
    explicit Installation(const zabrn::test::FakeSystemd& systemd) : systemd_(systemd) {
        for (const char* folder : {"mysql/bin", "apache/bin", "apache/conf", "php", "zbwu", "units"})
            fs::create_directories(root_ / folder);
        fs::create_directory(TempFolder());
        fs::permissions(TempFolder(), fs::perms::all);  // every account writes and removes there
        for (const char* program : {"mysql/bin/mysqld", "mysql/bin/mysql", "apache/bin/httpd"})
            fs::copy_file(fs::path(ZABRN_STACK_DIR) / program, root_ / program);
        fs::copy_file(fs::path(ZABRN_SOURCE_DIR) / "zbwu/index.php", root_ / "zbwu/index.php");
        fs::copy(fs::path(ZABRN_SOURCE_DIR) / "default", root_ / "default");
        const zabrn::setup::TemplateValues values{
            .appRoot = root_.string() + "/", .dbName = "zabrn", .dbHost = "localhost", .dbPass = kPassword,
            .dbPort = std::to_string(dbPort_), .dbUser = kUser, .httpPort = std::to_string(webPort_),
            .httpHost = "127.0.0.1"};
        for (const char* file : {"mysql/my.ini", "apache/conf/httpd.conf", "php/php.ini", "zbwu/config.php"})
            zabrn::setup::ApplyConfig(values, (root_ / file).string());
        // The settings with the password are left to their owner alone.
        fs::permissions(root_ / "zbwu/config.php", fs::perms::owner_read | fs::perms::owner_write);
    }

    const fs::path& Root() const { return root_; }
    fs::path UnitFolder() const { return root_ / "units"; }
    // The machine's temp folder as the programs see it (TMPDIR).
    fs::path TempFolder() const { return temp_.Path() / "tmp"; }
    int DbPort() const { return dbPort_; }
    int WebPort() const { return webPort_; }

    // Runs one of the programs to its end, with its standard input.
    Result Run(const std::string& program, const QStringList& args, const std::string& input = {}) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(systemd_.Address()));
        env.insert(QStringLiteral("ZABRN_SYSTEMD_UNIT_DIR"), QString::fromStdString(UnitFolder().string()));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(TempFolder().string()));
        // A locale that is not UTF-8, as under sudo from a bare ssh session.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString((root_ / program).string()), args);
        if (!process.waitForStarted()) return {};
        process.write(input.data(), static_cast<qint64>(input.size()));
        process.closeWriteChannel();
        process.waitForFinished(300'000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
    }
    // Statements for the installation's client as root over "localhost".
    Result Sql(const std::string& statements) const {
        return Run("mysql/bin/mysql",
                   {"-h", "localhost", "-P", QString::number(dbPort_), "-u", "root", "--batch", "--skip-column-names"},
                   statements);
    }

private:
    const zabrn::test::FakeSystemd& systemd_;
    zabrn::test::TempDir temp_{"zabrn_stack"};
    fs::path root_ = temp_.Path() / "zabrn root";
    int dbPort_ = zabrn::test::FreeTcpPort();
    int webPort_ = zabrn::test::FreeTcpPort();
};

class StackTest : public ::testing::Test {
protected:
    StackTest() { systemd_.RunUnitFiles(install_.UnitFolder().string()); }

    zabrn::systemd::ServiceControl Control() const {
        zabrn::systemd::ServiceControl control;
        control.connect = [this] { return zabrn::systemd::ConnectServiceManager(systemd_.Address()); };
        return control;
    }
    bool Start(const char* service) const { return zabrn::systemd::StartServiceAndWait("", service, Control()); }
    bool Stop(const char* service) const { return zabrn::systemd::StopServiceAndWait("", service, Control()); }

    // The page of the web server, status line and body.
    std::string Get(const std::string& path) const {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(install_.WebPort()));
        if (!socket.waitForConnected(5000)) return "no connection: " + socket.errorString().toStdString();
        socket.write(("GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n").c_str());
        std::string response;
        while (socket.waitForReadyRead(10'000)) response += socket.readAll().toStdString();
        response += socket.readAll().toStdString();
        return response;
    }

    zabrn::test::FakeSystemd systemd_;
    Installation install_{systemd_};
};

}  // namespace

// The wizard's built-in database and web server: set up, started through systemd, the
// database reached as root without a password over "localhost", the application's user
// made with statements on standard input, and the web page reaching the database as that
// user through config.php.
TEST_F(StackTest, BuiltInServersServeTheWebPage) {
    // A temporary table of another server in the machine's temp folder. A server takes what
    // it finds there for its own leftovers at its start: the set-up's server works in a temp
    // folder of its own, so that neither takes the other's tables.
    const fs::path othersTable = install_.TempFolder() / "#sql-temptable-1-2-3.MAI";
    std::ofstream(othersTable) << "another server's table";
    const Result installed = install_.Run("mysql/bin/mysqld", {"--install", kDbService});
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_TRUE(fs::exists(othersTable));
    const fs::path unit = install_.UnitFolder() / kDbUnit;
    ASSERT_TRUE(fs::exists(unit));
    const std::vector<std::string> calls = systemd_.Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"Reload", std::string("EnableUnitFiles ") + kDbUnit +
                                                                " runtime=false force=false"}));

    // The data folder is the server's alone: the account of my.ini when set up as root.
    const fs::path data = install_.Root() / "mysql/data";
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const passwd* owner = ::getpwuid(info.st_uid);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(std::string(owner->pw_name), ::geteuid() == 0 ? "mysql" : std::string(::getpwuid(::geteuid())->pw_name));

    // Type=notify: once the start has been waited for, the server answers.
    ASSERT_TRUE(Start(kDbService)) << systemd_.Journal(kDbUnit) << ReadFile(data / "mysqld.err");
    EXPECT_EQ(systemd_.ActiveState(kDbUnit), "active");
    const Result who = install_.Sql("SELECT CURRENT_USER(), @@port, @@bind_address, @@socket;");
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_EQ(who.out, "root@localhost\t" + std::to_string(install_.DbPort()) + "\t127.0.0.1\t" +
                           (install_.Root() / "mysql/run/mysqld.sock").string() + "\n");

    const std::string account = SqlText(kUser) + "@'localhost'";
    const Result made = install_.Sql("CREATE USER " + account + " IDENTIFIED BY " + SqlText(kPassword) + ";\n" +
                                     "CREATE DATABASE `zabrn`;\n" +
                                     "GRANT ALL PRIVILEGES ON `zabrn`.* TO " + account + ";\n");
    ASSERT_EQ(made.status, 0) << made.err;
    // Made a second time the statement fails, and the client shows it with its password hidden.
    const Result twice = install_.Sql("CREATE USER " + account + " IDENTIFIED BY " + SqlText(kPassword) + ";\n");
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("\nCREATE USER '********'@'********' IDENTIFIED BY '********'\n"), std::string::npos)
        << twice.err;
    EXPECT_NE(twice.err.find("ERROR 1396"), std::string::npos) << twice.err;
    EXPECT_EQ(twice.err.find("$x"), std::string::npos) << twice.err;

    const Result web = install_.Run("apache/bin/httpd", {"-k", "install", "-n", kWebService});
    ASSERT_EQ(web.status, 0) << web.err;
    ASSERT_TRUE(fs::exists(install_.UnitFolder() / kWebUnit));
    // The web server's group may read the settings with the password, nobody else.
    const fs::path settings = install_.Root() / "zbwu/config.php";
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(info.st_gid, ::getgrnam("www-data")->gr_gid);
    }
    // -k start returns once the server serves.
    const Result started = install_.Run("apache/bin/httpd", {"-k", "start", "-n", kWebService});
    ASSERT_EQ(started.status, 0) << started.err << systemd_.Journal(kWebUnit);
    EXPECT_EQ(systemd_.ActiveState(kWebUnit), "active");

    const std::string page = Get("/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    EXPECT_NE(page.find("Zabrin: database reachable"), std::string::npos) << page;
    // The settings with the password are run by PHP, never sent as they are.
    EXPECT_EQ(Get("/config.php").find(kPassword), std::string::npos);

    // Without the database the page says so.
    ASSERT_TRUE(Stop(kDbService));
    const std::string down = Get("/index.php");
    EXPECT_TRUE(down.starts_with("HTTP/1.1 503")) << down;
    EXPECT_NE(down.find("Zabrin: database not reachable"), std::string::npos) << down;

    const Result stopped = install_.Run("apache/bin/httpd", {"-k", "stop", "-n", kWebService});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(systemd_.ActiveState(kWebUnit), "inactive");
    EXPECT_TRUE(Get("/").starts_with("no connection")) << "the web server still answers";

    // Installing again keeps the data folder and what it holds.
    const Result again = install_.Run("mysql/bin/mysqld", {"--install", kDbService});
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_TRUE(Start(kDbService)) << systemd_.Journal(kDbUnit);
    const Result kept = install_.Sql("SHOW DATABASES LIKE 'zabrn';");
    EXPECT_EQ(kept.out, "zabrn\n") << kept.err;

    // The web server given the database's name does not take its service, nor the other way.
    const std::string dbUnitText = ReadFile(unit);
    const Result clash = install_.Run("apache/bin/httpd", {"-k", "install", "-n", kDbService});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("did not install"), std::string::npos) << clash.err;
    EXPECT_EQ(ReadFile(unit), dbUnitText);
    const std::string webUnitText = ReadFile(install_.UnitFolder() / kWebUnit);
    EXPECT_EQ(install_.Run("mysql/bin/mysqld", {"--install", kWebService}).status, 1);
    EXPECT_EQ(ReadFile(install_.UnitFolder() / kWebUnit), webUnitText);

    // A second service from the same application root (the wizard run again, under new
    // names) would share the first one's data folder or pid file: refused, with the reason,
    // and nothing is registered.
    const struct {
        std::string program;
        QStringList args;
        std::string service;
        std::string error;
    } seconds[] = {
        {"mysql/bin/mysqld", {"--install", "Zabrin DB #1"}, "Zabrin DB #1",
         "the data folder " + data.string() + " is used by the service \"Zabrin DB\" already"},
        {"apache/bin/httpd", {"-k", "install", "-n", "Zabrin Web #1"}, "Zabrin Web #1",
         "the pid file " + (install_.Root() / "apache/logs/httpd.pid").string() +
             " is used by the service \"Zabrin Web\" already"},
    };
    for (const auto& second : seconds) {
        const Result refused = install_.Run(second.program, second.args);
        EXPECT_EQ(refused.status, 1) << second.service;
        EXPECT_NE(refused.err.find(second.error), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(install_.UnitFolder() / zabrn::systemd::ServiceUnitName(second.service)));
    }
    EXPECT_EQ(ReadFile(unit), dbUnitText);
    EXPECT_EQ(ReadFile(install_.UnitFolder() / kWebUnit), webUnitText);
}

// Names and passwords outside ASCII under a locale that is not UTF-8: the wizard's statements
// make the account as typed, so the data source logs in as that user, who may create the
// database that the grant names, and root answers to its new password.
TEST_F(StackTest, NamesOutsideAsciiAreKeptUnderALocaleThatIsNotUtf8) {
    const Result installed = install_.Run("mysql/bin/mysqld", {"--install", kDbService});
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(Start(kDbService)) << systemd_.Journal(kDbUnit);
    EXPECT_EQ(install_.Sql("SELECT @@character_set_client;").out, "utf8mb4\n");

    const std::string user = "юзер", password = "пароль №1", database = "журнал", rootPassword = "корень";
    std::string statements;
    for (const std::string& statement : zabrn::setup::SecurityStatements(user, password, database, rootPassword))
        statements += statement + "\n";
    const Result made = install_.Sql(statements);
    ASSERT_EQ(made.status, 0) << made.err;

    zabrn::setup::CreateOdbcDataSource("zabrn_stack", "localhost", user, password, "", std::to_string(install_.DbPort()),
                                       (install_.Root() / "mysql/run/mysqld.sock").string());
    zabrn::odbc::Connection connection;
    ASSERT_NO_THROW(connection.Open("DSN=zabrn_stack"));
    zabrn::odbc::Command(connection).Execute("CREATE DATABASE " + zabrn::setup::SqlName(database));
    zabrn::odbc::Command(connection).Execute("CREATE TABLE " + zabrn::setup::SqlName(database) + ".t (n INT)");
    zabrn::odbc::DataSet rows(connection);
    rows.Open("SELECT CURRENT_USER(), SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME <> "
              "'information_schema'");
    ASSERT_EQ(rows.RecordCount(), 1u);
    EXPECT_EQ(rows.Field(0).value_or(""), user + "@localhost");
    EXPECT_EQ(rows.Field(1).value_or(""), database);

    zabrn::odbc::Connection root;
    EXPECT_NO_THROW(root.Open("DRIVER=" + zabrn::test::FindOdbcDriver() + ";SERVER=127.0.0.1;PORT=" +
                              std::to_string(install_.DbPort()) + ";UID=root;PWD=" + rootPassword));
}

// The installation's client hides the passwords of what it is given in everything that it
// prints: the statements that it shows (a failing one on standard error, each one with -v on
// standard output) and their errors, which may quote the statement.
TEST_F(StackTest, TheClientPrintsNoPassword) {
    const Result installed = install_.Run("mysql/bin/mysqld", {"--install", kDbService});
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(Start(kDbService)) << systemd_.Journal(kDbUnit);
    const std::string nobody = "ALTER USER 'nobody'@'localhost' IDENTIFIED ";
    const struct {
        std::string statements;
        QStringList options;
    } cases[] = {
        // The error quotes the statement from where it went wrong, cut after 80 characters
        // (here inside the password).
        {"CREATE USER 'u'@'localhost' IDENTIFIED BOGUS 'Pw-near';\n", {}},
        {"CREATE USER 'u'@'localhost' IDENTIFIED BOGUS 'Pw-cut" + std::string(100, 'q') + "';\n", {}},
        {nobody + "WITH mysql_native_password BY 'Pw-plugin';\n", {}},
        {"SET PASSWORD FOR 'nobody'@'localhost' = OLD_PASSWORD('Pw-old');\n", {}},
        {"SET PASSWORD FOR 'nobody'@'localhost' = 'Pw-set';\n", {}},
        {nobody + "BY _utf8mb4'Pw-introduced';\n", {}},
        {nobody + "BY N'Pw-national';\n", {}},
        {nobody + "BY 'Pw-\n--------------\nafter the dashes';\n", {}},
        // Comments passed on to the server, with quotes in them.
        {nobody + "BY /* it's */ # it's\n'Pw-comment' -- it's\n;\n", {"--comments"}},
        {"CREATE USER 'v'@'localhost' IDENTIFIED BY 'Pw-verbose';\nCREATE USER 'w'@'localhost' IDENTIFIED BOGUS "
         "'Pw-verbose';\n",
         {"-v"}},
    };
    for (const auto& c : cases) {
        const Result result = install_.Run(
            "mysql/bin/mysql", QStringList{"-h", "localhost", "-P", QString::number(install_.DbPort()), "-u", "root"} + c.options,
            c.statements);
        const std::string printed = result.out + result.err;
        EXPECT_EQ(result.status, 1) << c.statements;
        EXPECT_NE(result.err.find("ERROR "), std::string::npos) << printed;
        EXPECT_NE(printed.find("'********'"), std::string::npos) << printed;
        for (const char* secret : {"Pw-", "qqqq", "after the dashes"})
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
}

// What cannot work is refused with the reason, and nothing is registered.
TEST_F(StackTest, RefusalsRegisterNothing) {
    struct Case {
        std::string program;
        QStringList args;
        int status;
        std::string error;
    };
    fs::remove(install_.Root() / "mysql/my.ini");
    std::ofstream(install_.Root() / "apache/conf/httpd.conf", std::ios::app) << "NoSuchDirective on\n";
    const std::vector<Case> cases = {
        {"mysql/bin/mysqld", {"--install", kDbService}, 1, "my.ini is missing"},
        {"apache/bin/httpd", {"-k", "install", "-n", kWebService}, 1, "NoSuchDirective"},
        {"apache/bin/httpd", {"-k", "start", "-n", "nothing here"}, 1, "did not start"},
        {"mysql/bin/mysqld", {"--remove", kDbService}, 1, "there is no service"},
        {"mysql/bin/mysqld", {"--install"}, 2, "usage"},
        {"apache/bin/httpd", {"-k", "restart", "-n", kWebService}, 2, "usage"},
    };
    for (const Case& c : cases) {
        const Result result = install_.Run(c.program, c.args);
        EXPECT_EQ(result.status, c.status) << c.program << " " << c.args.join(' ').toStdString() << "\n" << result.err;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::is_empty(install_.UnitFolder()));
    EXPECT_FALSE(fs::exists(install_.Root() / "mysql/data"));
}

int main(int argc, char** argv) {
    // The data sources of this process, with the MariaDB driver registered; before any use of
    // ODBC, since unixODBC reads where they are once.
    const zabrn::test::TempDir odbc("zabrn_stack_odbc");
    std::ofstream(odbc.Path() / "odbcinst.ini") << "[MariaDB]\nDriver=" << zabrn::test::FindOdbcDriver() << "\n";
    ::setenv("ODBCSYSINI", odbc.Path().c_str(), 1);
    ::setenv("ODBCINI", (odbc.Path() / "odbc.ini").c_str(), 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
