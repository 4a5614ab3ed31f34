// The wizard's installation run end to end, in its real window offscreen. With an external
// database server (the test run's private MariaDB, through the real data source and ODBC
// driver) and an external web server (a document root in a temp folder); and with the
// built-in servers: the installation's own mysqld, mysql and httpd over Debian's MariaDB and
// Apache. The collector's unit is written by the real zabrnsvc into a temp unit folder, and
// services are started through a fake systemd manager on a private bus, which runs the
// units written there as child processes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ini.h"
#include "routines.h"
#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/test_mariadb.h"
#include "systemd/servicecontrol.h"
#include "wizard.h"

namespace zabrn::setup {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

const TempDir& Units() {
    static const TempDir units("zabrn_run_units");
    return units;
}

test::FakeSystemd& Systemd() {
    static test::FakeSystemd systemd;
    return systemd;
}

test::TestMariaDb& Db() { return test::TestMariaDb::Instance(); }

// Patches that build on each other: the second fails unless the first ran before it. The
// second's name holds a quote, which the statements on `version` must carry whole.
constexpr const char* kPatch1 = "0001-counters.sql";
constexpr const char* kPatch2 = "0002-it's-seeded.sql";

class RunTest : public ::testing::Test {
protected:
    // An installation folder as the wizard finds it: the templates, the schema and two
    // patches, the web interface's files, and the collector program.
    void SetUp() override {
        for (const char* folder : {"default", "initdb", "mysql", "apache/conf", "php", "zbwu"})
            fs::create_directories(root_.Path() / folder);
        WriteText(root_.Path() / "default" / "my.ini", "[client]\nport=%mysql_port%\n");
        WriteText(root_.Path() / "default" / "httpd.conf", "Listen %httpd_host%:%httpd_port%\n");
        WriteText(root_.Path() / "default" / "php.ini", "include_path=%app%zbwu\n");
        WriteText(root_.Path() / "default" / "config.php", "%mysql_host% %mysql_user% %mysql_pass% %mysql_db%\n");
        // The schema, and a table that counts its runs.
        WriteText(root_.Path() / "initdb" / "base.sql",
                  ReadFile(fs::path(ZABRN_SOURCE_DIR) / "initdb" / "base.sql") +
                      "CREATE TABLE base_runs (n INT);\nINSERT INTO base_runs VALUES (1);\n");
        WriteText(root_.Path() / "initdb" / kPatch1, "-- counters\nCREATE TABLE counters (\n  n INT\n);\n");
        WriteText(root_.Path() / "initdb" / kPatch2, "INSERT INTO counters VALUES (7);\n");
        WriteText(root_.Path() / "zbwu" / "index.php", "<?php require 'config.php';\n");
        fs::copy_file(ZABRNSVC_PATH, root_.Path() / "zabrnsvc");
        WriteText(root_.Path() / "config.ini", "[daemon]\nport=0\n");
        Systemd().AddUnit("zabrn.service");
    }
    void TearDown() override { fs::remove_all(Units().Path() / "zabrn.service"); }

    // Walks the pages with the external server and web server and presses Execute.
    void Run(const QString& database, const std::function<void()>& beforeExecute = {}) {
        form_ = std::make_unique<TForm1>(QStringList{"zabrn_init_cfg", QString::fromStdString(root_.Path().string())});
        form_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
        F().Button_Next->click();
        F().RadioButton_MySQL_Type_External->setChecked(true);
        F().Button_Next->click();
        F().Edit_MySQL_External_ServerHost->setText("127.0.0.1");
        F().Edit_MySQL_External_ServerPort->setText(QString::number(Db().Port()));
        F().Edit_MySQL_External_ServerUsername->setText(QString::fromStdString(Db().User()));
        F().Edit_MySQL_External_ServerPassword->setText(QString::fromStdString(Db().Password()));
        F().ComboBox_MySQL_External_Database->setEditText(database);
        F().Button_Next->click();
        F().RadioButton_Web_Type_External->setChecked(true);
        F().Button_Next->click();
        F().Edit_Web_External_Path->setText(QString::fromStdString(webRoot_.Path().string()));
        F().Button_Next->click();
        ASSERT_EQ(F().Step, 8);
        summary_ = F().LogLines().size();
        if (beforeExecute) beforeExecute();
        F().Button_Next->click();
    }
    TForm1& F() { return *form_; }
    // The page is the one a person sees, at a point that every page covers.
    bool InFront(QWidget* page) {
        QWidget* child = F().childAt(400, 200);
        return child == page || page->isAncestorOf(child);
    }
    QStringList RunLog() { return F().LogLines().mid(summary_); }

    // The texts of the message boxes shown, which are closed.
    QStringList TakeMessages() {
        QStringList texts;
        for (QMessageBox* box : F().findChildren<QMessageBox*>()) {
            texts << box->text();
            delete box;
        }
        return texts;
    }

    TempDir root_{"zabrn_run_root"};
    TempDir webRoot_{"zabrn_run_www"};
    std::unique_ptr<TForm1> form_;
    qsizetype summary_ = 0;
};

const QStringList kConfigLines{"Applying configuration files...", "Applying my.ini... OK", "Applying httpd.conf... OK",
                               "Applying php.ini... OK", "Applying config.php... OK"};
const QStringList kServiceLines{"Copying WebUI files... OK", "Installing Zabrin service... OK",
                                "Starting Zabrin service... OK", "Installing Scheduler service... OK",
                                "Starting Scheduler service... OK Finished"};

TEST_F(RunTest, ExternalServersFirstRunCreatesTheDatabaseAndSecondFindsIt) {
    Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
    Run("Zabrn");  // lower-cased by the run
    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_EQ(RunLog(), (QStringList{"", "Starting..."} + kConfigLines +
                         QStringList{"Creating ODBC datasource... OK", "Testing connection... OK",
                                     "Checking database... Not found, creating", "Creating database... OK",
                                     "Applying patches...", QString("Applying ") + kPatch1 + "... OK",
                                     QString("Applying ") + kPatch2 + "... OK"} +
                         kServiceLines));
    EXPECT_EQ(F().ProgressBar_Execute->maximum(), 14);
    EXPECT_EQ(F().ProgressBar_Execute->value(), 12);
    EXPECT_TRUE(F().Button_Next->isEnabled());
    EXPECT_FALSE(F().Button_Back->isEnabled() || F().Button_Cancel->isEnabled());
    EXPECT_TRUE(InFront(F().Panel_Finish));

    // The database, its schema and the patches in name order, each recorded once.
    const std::string db = "`" + Db().Database() + "`.";
    EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM " + db + "base_runs"), (Rows{{"1"}}));
    EXPECT_EQ(Db().Query("SELECT n FROM " + db + "counters"), (Rows{{"7"}}));
    EXPECT_EQ(Db().Query("SELECT `version` FROM " + db + "`version` ORDER BY `version`"), (Rows{{kPatch1}, {kPatch2}}));
    // The data source names the database now.
    const IniFile odbc = IniFile::Parse(ReadFile(SystemOdbcIni()));
    EXPECT_EQ(odbc.ReadString("zabrn", "DATABASE", ""), Db().Database());
    EXPECT_EQ(odbc.ReadString("zabrn", "SERVER", ""), "127.0.0.1");
    // The rendered files, those with the password closed to other users.
    EXPECT_EQ(ReadFile(root_.Path() / "zbwu" / "config.php"),
              "127.0.0.1 " + Db().User() + " " + Db().Password() + " " + Db().Database() + "\n");
    EXPECT_EQ(ReadFile(root_.Path() / "apache" / "conf" / "httpd.conf"), "Listen 0.0.0.0:80\n");
    for (const fs::path& secret : {root_.Path() / "zbwu" / "config.php", root_.Path() / "mysql" / "my.ini",
                                   webRoot_.Path() / "config.php"}) {
        struct stat st {};
        ASSERT_EQ(::stat(secret.c_str(), &st), 0) << secret;
        EXPECT_EQ(st.st_mode & S_IRWXO, 0u) << secret;
    }
    // The web interface's files in the document root; the collector's unit by zabrnsvc itself.
    EXPECT_EQ(ReadFile(webRoot_.Path() / "index.php"), "<?php require 'config.php';\n");
    EXPECT_EQ(ReadFile(webRoot_.Path() / "config.php"), ReadFile(root_.Path() / "zbwu" / "config.php"));
    const std::string unit = ReadFile(Units().Path() / "zabrn.service");
    EXPECT_NE(unit.find("ExecStart=" + (root_.Path() / "zabrnsvc").string() + "\n"), std::string::npos) << unit;
    const std::vector<std::string> calls = Systemd().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit zabrn.service replace"), calls.end());
    EXPECT_EQ(Systemd().ActiveState("zabrn.service"), "active");

    // Again, with the name in other letters: found, and nothing runs twice.
    Run("ZABRN");
    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_EQ(RunLog(), (QStringList{"", "Starting..."} + kConfigLines +
                         QStringList{"Creating ODBC datasource... OK", "Testing connection... OK",
                                     "Checking database... Found", "Applying patches..."} +
                         kServiceLines));
    EXPECT_EQ(F().ProgressBar_Execute->maximum(), 14);
    EXPECT_EQ(F().ProgressBar_Execute->value(), 10);
    EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM " + db + "base_runs"), (Rows{{"1"}}));
    EXPECT_EQ(Db().Query("SELECT n FROM " + db + "counters"), (Rows{{"7"}}));
    EXPECT_EQ(IniFile::Parse(ReadFile(SystemOdbcIni())).ReadString("zabrn", "DATABASE", ""), Db().Database());
}

TEST_F(RunTest, AFailureStopsTheRunWithItsCauseAndEveryButtonDisabled) {
    Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
    fs::remove(root_.Path() / "initdb" / "base.sql");
    // A close asked for while the run works (the log lets events through) is refused.
    Run("zabrn", [this] { QTimer::singleShot(0, form_.get(), [this] { F().close(); }); });
    EXPECT_TRUE(F().isVisible());
    const std::string cause = "File not found: " + (root_.Path() / "initdb" / "base.sql").string();
    EXPECT_EQ(TakeMessages(), QStringList{QString::fromStdString("An error happened:\n\n" + cause)});
    EXPECT_EQ(RunLog().mid(RunLog().size() - 3),
              (QStringList{"Checking database... Not found, creating", "Creating database...",
                           QString::fromStdString(cause)}));
    EXPECT_EQ(F().Step, 9);
    EXPECT_FALSE(F().Button_Back->isEnabled() || F().Button_Next->isEnabled() || F().Button_Cancel->isEnabled());
    EXPECT_TRUE(InFront(F().Panel_Execute));
    // What the earlier steps did stays: the new database, without a schema.
    EXPECT_EQ(Db().Query("SHOW DATABASES LIKE '" + Db().Database() + "'"), (Rows{{Db().Database()}}));
}

TEST_F(RunTest, ADocumentRootThatIsTheWebInterfacesOwnFolderKeepsItsFiles) {
    Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
    Run("zabrn", [this] { F().Edit_Web_External_Path->setText(QString::fromStdString((root_.Path() / "zbwu").string())); });
    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_TRUE(RunLog().contains("Copying WebUI files... OK"));
    EXPECT_EQ(ReadFile(root_.Path() / "zbwu" / "index.php"), "<?php require 'config.php';\n");
    EXPECT_EQ(ReadFile(root_.Path() / "zbwu" / "config.php"),
              "127.0.0.1 " + Db().User() + " " + Db().Password() + " " + Db().Database() + "\n");
}

// A TCP port of the loopback address that is free now.
int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// The page at path of the web server on the loopback port: status line, headers, body.
std::string HttpGet(int port, const std::string& path) {
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (!socket.waitForConnected(5000)) return "no connection: " + socket.errorString().toStdString();
    socket.write(("GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n").c_str());
    std::string response;
    while (socket.waitForReadyRead(10'000)) response += socket.readAll().toStdString();
    return response;
}

// A fresh machine's installation: the real templates, schema, web page and programs, in a
// folder whose path holds a blank; two patches beside the schema.
class BuiltInRunTest : public RunTest {
protected:
    void SetUp() override {
        app_ = base_.Path() / "zabrn root";
        for (const char* folder : {"mysql/bin", "apache/bin", "apache/conf", "php", "zbwu", "initdb"})
            fs::create_directories(app_ / folder);
        for (const char* program : {"mysql/bin/mysqld", "mysql/bin/mysql", "apache/bin/httpd"})
            fs::copy_file(fs::path(ZABRN_STACK_DIR) / program, app_ / program);
        fs::copy(fs::path(ZABRN_SOURCE_DIR) / "default", app_ / "default");
        fs::copy(fs::path(ZABRN_SOURCE_DIR) / "initdb", app_ / "initdb");
        fs::copy_file(fs::path(ZABRN_SOURCE_DIR) / "zbwu" / "index.php", app_ / "zbwu" / "index.php");
        WriteText(app_ / "initdb" / kPatch1, "CREATE TABLE counters (n INT);\n");
        WriteText(app_ / "initdb" / kPatch2, "INSERT INTO counters VALUES (7);\n");
        fs::copy_file(ZABRNSVC_PATH, app_ / "zabrnsvc");
        WriteText(app_ / "config.ini", "[daemon]\nport=0\n");
        Systemd().RunUnitFiles(Units().Path().string());
    }
    void TearDown() override {
        for (const char* service : {kWebService, kDbService}) systemd::StopServiceAndWait("", service);
        for (const auto& entry : fs::directory_iterator(Units().Path())) fs::remove_all(entry.path());
    }

    static constexpr const char* kDbService = "Zabrin Database";
    static constexpr const char* kDbUnit = "Zabrin\\x20Database.service";
    static constexpr const char* kWebService = "Zabrin Web Interface";
    // Passwords that SQL, a shell and PHP would each take apart if pasted in unquoted.
    static constexpr const char* kUserPassword = "it's \"$x\" \\ ;";
    static constexpr const char* kRootPassword = "r'oot\\";
    TempDir base_{"zabrn_run_builtin"};
    fs::path app_;
};

TEST_F(BuiltInRunTest, SetsUpTheServersAndTheWebPageReachesTheDatabase) {
    form_ = std::make_unique<TForm1>(QStringList{"zabrn_init_cfg", QString::fromStdString(app_.string())});
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    F().Button_Next->click();
    ASSERT_TRUE(F().RadioButton_MySQL_Type_BuiltIn->isChecked());
    F().Button_Next->click();
    const int dbPort = FreeTcpPort();
    const int webPort = FreeTcpPort();
    F().Edit_MySQL_BuiltIn_Settings_Port->setText(QString::number(dbPort));
    for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_RootPassword1, F().Edit_MySQL_BuiltIn_Settings_RootPassword2})
        e->setText(kRootPassword);
    for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_UserPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2})
        e->setText(kUserPassword);
    F().Button_Next->click();
    ASSERT_EQ(F().Edit_MySQL_BuiltIn_Service_ServiceName->text(), kDbService);
    F().Button_Next->click();
    ASSERT_TRUE(F().RadioButton_Web_Type_BuiltIn->isChecked());
    F().Button_Next->click();
    F().ComboBox_Web_BuiltIn_Host->setEditText("127.0.0.1");
    F().Edit_Web_BuiltIn_Port->setText(QString::number(webPort));
    ASSERT_EQ(F().Edit_Web_BuiltIn_ServiceName->text(), kWebService);
    F().Button_Next->click();
    ASSERT_EQ(F().Step, 8);
    summary_ = F().LogLines().size();
    F().Button_Next->click();

    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_EQ(RunLog(),
              (QStringList{"", "Starting..."} + kConfigLines +
               QStringList{"Installing MySQL service... OK", "Starting MySQL service... OK",
                           "Applying MySQL secirity... OK", "Creating ODBC datasource... OK", "Testing connection... OK",
                           "Checking database... Not found, creating", "Creating database... OK", "Applying patches...",
                           QString("Applying ") + kPatch1 + "... OK", QString("Applying ") + kPatch2 + "... OK",
                           "Applying 2026-12-13-commit-marker.sql... OK",
                           "Installing WebUI service... OK", "Starting WebUI service... OK",
                           "Installing Zabrin service... OK", "Adding MySQL dependense... OK",
                           "Starting Zabrin service... OK", "Installing Scheduler service... OK",
                           "Starting Scheduler service... OK Finished"}));
    EXPECT_EQ(F().ProgressBar_Execute->maximum(), 22);
    EXPECT_EQ(F().ProgressBar_Execute->value(), 20);
    EXPECT_TRUE(InFront(F().Panel_Finish));
    EXPECT_EQ(Systemd().ActiveState(kDbUnit), "active") << Systemd().Journal(kDbUnit);

    // The application's user reaches its database through the data source, over the socket.
    {
        odbc::Connection connection;
        connection.Open("DSN=zabrn");
        odbc::DataSet rows(connection);
        rows.Open("SELECT CURRENT_USER(), DATABASE(), (SELECT n FROM counters), "
                  "(SELECT COUNT(*) FROM `version`), (SELECT COUNT(*) FROM commit_marker)");
        EXPECT_EQ(rows.Field(0).value_or(""), "zabrn@localhost");
        EXPECT_EQ(rows.Field(1).value_or(""), "zabrn");
        EXPECT_EQ(rows.Field(2).value_or(""), "7");
        EXPECT_EQ(rows.Field(3).value_or(""), "3");
        EXPECT_EQ(rows.Field(4).value_or(""), "0");  // the collector's table is there
    }
    // Root answers to its new password over TCP, and to no other.
    const std::string tcp = "DRIVER=MariaDB;SERVER=127.0.0.1;PORT=" + std::to_string(dbPort) + ";UID=root;PWD=";
    {
        odbc::Connection root;
        EXPECT_NO_THROW(root.Open(tcp + "{" + kRootPassword + "}"));
        EXPECT_THROW(root.Open(tcp + "wrong"), odbc::Error);
    }

    // The web page reads config.php and reaches the database as the application's user.
    const std::string page = HttpGet(webPort, "/");
    EXPECT_NE(page.find("Zabrin: database reachable"), std::string::npos) << page;

    // The collector's unit, and the drop-in that ties it to the database's unit.
    EXPECT_TRUE(fs::exists(Units().Path() / "zabrn.service"));
    EXPECT_EQ(ReadFile(Units().Path() / "zabrn.service.d" / "database.conf"),
              std::string("# Written by the setup wizard: the database that this service writes into.\n[Unit]\nAfter=") +
                  kDbUnit + "\nRequires=" + kDbUnit + "\n");
}

}  // namespace
}  // namespace zabrn::setup

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(zabrn::setup::TForm1::kTitle);
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", zabrn::setup::Units().Path().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", zabrn::setup::Systemd().Address().c_str(), 1);
    zabrn::test::TestMariaDb::Instance();  // before any other use of ODBC in this process
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
