// The wizard's installation run end to end, in its real window offscreen. With an external
// database server (the test run's private MariaDB, through the real data source and ODBC
// driver) and an external web server (a document root in a temp folder); and with the
// built-in servers: the installation's own mysqld, mysql and httpd over Debian's MariaDB and
// Apache. The collector's unit is written by the real zabrnsvc into a temp unit folder, and
// services are started through a fake systemd manager on a private bus, which runs the
// units written there as child processes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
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
#include <memory>

#include "ini.h"
#include "routines.h"
#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/loopback.h"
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

// The fake manager of the whole run. It goes at the end of main, before the application:
// Qt's D-Bus thread then closes its connection while Qt is whole, not while the process
// takes Qt apart at its exit (where that thread crashed now and then).
std::unique_ptr<test::FakeSystemd>& SystemdOfTheRun() {
    static std::unique_ptr<test::FakeSystemd> systemd;
    return systemd;
}

test::FakeSystemd& Systemd() {
    if (!SystemdOfTheRun()) SystemdOfTheRun() = std::make_unique<test::FakeSystemd>();
    return *SystemdOfTheRun();
}

test::TestMariaDb& Db() { return test::TestMariaDb::Instance(); }

// Patches that build on each other: the second fails unless the first ran before it. The
// second's name holds a quote, which the statements on `version` must carry whole.
constexpr const char* kPatch1 = "0001-counters.sql";
constexpr const char* kPatch2 = "0002-it's-seeded.sql";

// The collector's settings beside it, naming its database.
constexpr const char* kConfigIni = "[daemon]\nport=0\n[zabdb]\nconn=DSN=zabrn\n";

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
        WriteText(root_.Path() / "config.ini", kConfigIni);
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
        F().Edit_MySQL_External_ServerHost->setText(QString::fromStdString(host_));
        F().Edit_MySQL_External_ServerPort->setText(QString::number(Db().Port()));
        F().Edit_MySQL_External_ServerUsername->setText(QString::fromStdString(user_));
        F().Edit_MySQL_External_ServerPassword->setText(QString::fromStdString(password_));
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

    // The external server's account that the pages are given.
    std::string host_ = "127.0.0.1";
    std::string user_ = Db().User();
    std::string password_ = Db().Password();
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
    EXPECT_EQ(F().Label_Finish1->text(), "All is done");
    EXPECT_FALSE(F().Memo_Finish_Failed->isVisibleTo(form_.get()));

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

TEST_F(RunTest, AFailingStatementHoldsTheRunInItsBoxUntilOkIsPressed) {
    Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
    const std::string patch = "0003-three.sql";
    WriteText(root_.Path() / "initdb" / patch,
              "INSERT INTO counters VALUES (1);\nINSERT INTO no_such_table VALUES (2);\nINSERT INTO counters VALUES (3);\n");
    const std::string counters = "SELECT n FROM `" + Db().Database() + "`.counters ORDER BY n";
    // Whenever a message box is open: what the run has done by then; then OK is pressed.
    struct Seen {
        QString text;
        QStringList log;
        Rows counters;
    };
    std::vector<Seen> seen;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QMessageBox* box : F().findChildren<QMessageBox*>()) {
            if (!box->isVisible()) continue;
            seen.push_back({box->text(), RunLog(), Db().Query(counters)});
            box->button(QMessageBox::Ok)->click();
        }
    });
    Run("zabrn", [&] { watch.start(); });
    watch.stop();

    const std::string statement = "INSERT INTO no_such_table VALUES (2);";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].text.startsWith(QString::fromStdString(statement + "\n"))) << seen[0].text.toStdString();
    EXPECT_NE(seen[0].text.indexOf("no_such_table", static_cast<qsizetype>(statement.size())), -1);
    // The box held the run: the statement after the failing one had not run, and the step
    // had not ended.
    EXPECT_EQ(seen[0].log.last(), QString::fromStdString("Applying " + patch + "..."));
    EXPECT_EQ(seen[0].counters, (Rows{{"1"}, {"7"}}));
    // Once OK was pressed, the run went on: the rest of the script, the later steps.
    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_EQ(Db().Query(counters), (Rows{{"1"}, {"3"}, {"7"}}));
    EXPECT_TRUE(InFront(F().Panel_Finish));
    EXPECT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    EXPECT_EQ(F().focusWidget(), F().Panel_Finish);
    // The step still got "OK"; the statement and its error are written under it and the
    // finish page names it.
    const QStringList log = RunLog();
    const qsizetype at = log.indexOf(QString::fromStdString("Applying " + patch + "... OK"));
    ASSERT_GE(at, 0) << log.join('\n').toStdString();
    const QStringList box = seen[0].text.split('\n');
    ASSERT_EQ(box.size(), 2);
    EXPECT_EQ(log.mid(at + 1, 2), (QStringList{"    " + box[0], "    " + box[1]}));
    EXPECT_EQ(F().Label_Finish1->text(), "Done, but some steps failed");
    EXPECT_TRUE(F().Memo_Finish_Failed->isVisibleTo(form_.get()));
    EXPECT_EQ(F().Memo_Finish_Failed->toPlainText(),
              QString::fromStdString("Applying " + patch + "...\n") + log[at + 1] + "\n" + log[at + 2]);
}

TEST_F(RunTest, AFailingProgramIsShownUnderItsStepAndNamedOnTheFinishPage) {
    Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
    // The programs that the run starts find no service manager: their system bus is a
    // socket that nobody listens on.
    const std::string bus = Systemd().Address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_.Path() / "no-bus").string()).c_str(), 1);
    Run("zabrn");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);

    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_FALSE(fs::exists(Units().Path() / "zabrn.service"));
    // The step still gets "OK" and the run goes on; under the step, zabrnsvc's own message
    // and how it ended.
    const QStringList log = RunLog();
    const qsizetype at = log.indexOf("Installing Zabrin service... OK");
    const qsizetype next = log.indexOf("Starting Zabrin service... OK");
    ASSERT_GE(at, 0) << log.join('\n').toStdString();
    ASSERT_GE(next, at + 3) << log.join('\n').toStdString();
    const QStringList said = log.mid(at + 1, next - at - 1);
    EXPECT_TRUE(said[said.size() - 2].startsWith("    Service \"Zabrin Service\" could not be installed: \"Failed to "
                                                 "connect to socket " +
                                                 QString::fromStdString((root_.Path() / "no-bus").string())))
        << said.join('\n').toStdString();
    EXPECT_EQ(said.last(), "    zabrnsvc ended with exit status 1");
    // Nor could the run's own start reach the manager, which its step says.
    ASSERT_GT(log.size(), next + 1);
    EXPECT_TRUE(log[next + 1].startsWith("    zabrn.service did not start: ")) << log[next + 1].toStdString();
    EXPECT_EQ(log.last(), "Starting Scheduler service... OK Finished");
    // The finish page says that they failed and why.
    EXPECT_TRUE(InFront(F().Panel_Finish));
    EXPECT_EQ(F().Label_Finish1->text(), "Done, but some steps failed");
    EXPECT_TRUE(F().Label_Finish_Failed->isVisibleTo(form_.get()));
    EXPECT_EQ(F().Memo_Finish_Failed->toPlainText(),
              (QStringList{"Installing Zabrin service..."} + said + QStringList{"Starting Zabrin service...", log[next + 1]})
                  .join('\n'));
}

// A service that does not run after its start (the manager reports its unit failed): its
// step keeps its line and "OK" and the run goes on, but the unit and its state are written
// under the step, and the finish page names the step. For the collector the step also
// says, when its settings name no database, what it needs: it would end at once without.
TEST_F(RunTest, AServiceThatDoesNotStartIsShownUnderItsStepAndNamedOnTheFinishPage) {
    const QString needs = "    The collector needs its database connection string (DSN=zabrn) in config.ini: set it "
                          "with \"Configure Zabrin now\", save it, and restart the service there.";
    const struct {
        const char* name;
        const char* failing;  // the unit whose start fails, or none
        const char* config;
        QString step;
        QStringList said;
    } cases[] = {
        {"collector failed", "zabrn.service", kConfigIni, "Starting Zabrin service...",
         {"    zabrn.service did not start: its state is failed"}},
        {"collector failed without its connection string", "zabrn.service", "[daemon]\nport=0\n",
         "Starting Zabrin service...", {"    zabrn.service did not start: its state is failed", needs}},
        {"collector started without its connection string", nullptr, "[daemon]\nport=0\n",
         "Starting Zabrin service...", {needs}},
        {"scheduler failed", "zabrn_scheduler.service", kConfigIni, "Starting Scheduler service...",
         {"    zabrn_scheduler.service did not start: its state is failed"}},
    };
    // A scheduler that installs itself.
    WriteText(root_.Path() / "scheduler", "#!/bin/sh\nexit 0\n");
    fs::permissions(root_.Path() / "scheduler", fs::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Db().Exec("DROP DATABASE IF EXISTS `" + Db().Database() + "`");
        WriteText(root_.Path() / "config.ini", c.config);
        for (const char* unit : {"zabrn.service", "zabrn_scheduler.service"})
            Systemd().AddUnit(unit, {.startEnd = c.failing != nullptr && std::string(unit) == c.failing ? "failed" : "active"});
        Run("zabrn");
        EXPECT_TRUE(TakeMessages().isEmpty());
        const QStringList log = RunLog();
        const qsizetype at = log.indexOf(QRegularExpression("^" + QRegularExpression::escape(c.step) + " OK( Finished)?$"));
        ASSERT_GE(at, 0) << log.join('\n').toStdString();
        EXPECT_EQ(log.mid(at + 1, c.said.size()).join('\n').toStdString(), c.said.join('\n').toStdString())
            << log.join('\n').toStdString();
        EXPECT_TRUE(log.contains("Starting Scheduler service... OK Finished"));
        EXPECT_TRUE(InFront(F().Panel_Finish));
        EXPECT_EQ(F().Label_Finish1->text(), "Done, but some steps failed");
        EXPECT_EQ(F().Memo_Finish_Failed->toPlainText().toStdString(), (QStringList{c.step} + c.said).join('\n').toStdString());
    }
}

// On a server that tells names apart by their letter case, a database whose name is
// exactly the typed one, capitals and all, is the one that the run uses: the check finds
// it, and the data source, config.php and the patches name it.
TEST_F(RunTest, ADatabaseWhoseNameHasCapitalsIsTakenByTheServersName) {
    // The server tells names apart by their letter case: the database is named as the server
    // names it, typed exactly or in lower case.
    const std::string mixed = "ZabrnMixed";
    ASSERT_EQ(Db().Query("SELECT @@lower_case_table_names"), (Rows{{"0"}}));
    for (const char* typed : {"ZabrnMixed", "zabrnmixed"}) {
        SCOPED_TRACE(typed);
        Db().ExecAsRoot("DROP DATABASE IF EXISTS `zabrnmixed`; CREATE OR REPLACE DATABASE `" + mixed +
                        "`; CREATE TABLE `" + mixed +
                        "`.`version` (`version` VARCHAR(255) NOT NULL PRIMARY KEY, "
                        "`datetime` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP); GRANT ALL PRIVILEGES ON `" +
                        mixed + "`.* TO '" + Db().User() + "'@'127.0.0.1';");
        Run(typed);
        EXPECT_TRUE(TakeMessages().isEmpty());
        EXPECT_EQ(RunLog(), (QStringList{"", "Starting..."} + kConfigLines +
                             QStringList{"Creating ODBC datasource... OK", "Testing connection... OK",
                                         "Checking database... Found", "Applying patches...",
                                         QString("Applying ") + kPatch1 + "... OK",
                                         QString("Applying ") + kPatch2 + "... OK"} +
                             kServiceLines));
        EXPECT_EQ(F().Label_Finish1->text(), "All is done");
        EXPECT_EQ(IniFile::Parse(ReadFile(SystemOdbcIni())).ReadString("zabrn", "DATABASE", ""), mixed);
        const std::string config = "127.0.0.1 " + Db().User() + " " + Db().Password() + " " + mixed + "\n";
        EXPECT_EQ(ReadFile(root_.Path() / "zbwu" / "config.php"), config);
        EXPECT_EQ(ReadFile(webRoot_.Path() / "config.php"), config);
        EXPECT_EQ(Db().Query("SELECT `version` FROM `" + mixed + "`.`version` ORDER BY `version`"),
                  (Rows{{kPatch1}, {kPatch2}}));
        EXPECT_EQ(Db().Query("SELECT n FROM `" + mixed + "`.counters"), (Rows{{"7"}}));
        EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = BINARY 'zabrnmixed'"),
                  (Rows{{"0"}}));
        Db().ExecAsRoot("DROP DATABASE `" + mixed + "`; REVOKE ALL PRIVILEGES ON `" + mixed + "`.* FROM '" +
                        Db().User() + "'@'127.0.0.1';");
    }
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

// What PHP's command-line interpreter prints for the script (run in its folder), and its
// errors.
std::string RunPhp(const fs::path& script, const QStringList& args = {}) {
    QProcess php;
    php.setWorkingDirectory(QString::fromStdString(script.parent_path().string()));
    php.start(ZABRN_PHP, QStringList{QString::fromStdString(script.string())} + args);
    if (!php.waitForFinished(60'000)) return "php (php-cli) did not run: " ZABRN_PHP;
    return php.readAllStandardOutput().toStdString() + php.readAllStandardError().toStdString();
}

// The web page and the data source made for an external server named "localhost" with a
// port, and for an account whose password holds what connection strings and PHP strings
// are made of: the collector's connection strings, and the page, reach it as that account.
TEST_F(RunTest, EveryConsumerReachesLocalhostAsTheDataSourceDoesWithTheWholePassword) {
    fs::copy_file(fs::path(ZABRN_SOURCE_DIR) / "default" / "config.php", root_.Path() / "default" / "config.php",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(ZABRN_SOURCE_DIR) / "zbwu" / "index.php", root_.Path() / "zbwu" / "index.php",
                  fs::copy_options::overwrite_existing);
    host_ = "localhost";
    user_ = "wizpw";
    password_ = "a;b=c{d}e} 'q' \\ %mysql_user% ZABRN_VALUE";
    Db().ExecAsRoot("DROP DATABASE IF EXISTS wizpw;");
    for (const char* host : {"localhost", "127.0.0.1"})
        Db().ExecAsRoot(std::string("CREATE OR REPLACE USER 'wizpw'@'") + host + "' IDENTIFIED BY " + SqlString(password_) +
                        "; GRANT ALL PRIVILEGES ON `wizpw`.* TO 'wizpw'@'" + host + "';");
    Run("wizpw");
    EXPECT_TRUE(TakeMessages().isEmpty());
    EXPECT_TRUE(RunLog().contains("Checking database... Not found, creating")) << RunLog().join('\n').toStdString();
    EXPECT_TRUE(InFront(F().Panel_Finish));

    // The data source: TCP to the port, "localhost" and all, with the whole password.
    const IniFile odbc = IniFile::Parse(ReadFile(SystemOdbcIni()));
    EXPECT_EQ(odbc.ReadString("zabrn", "SERVER", ""), "localhost");
    EXPECT_EQ(odbc.ReadString("zabrn", "SOCKET", "none"), "none");
    for (const char* text : {"DSN=zabrn", "Provider=MSDASQL.1;Persist Security Info=False;Data Source=zabrn"}) {
        odbc::Connection connection;
        ASSERT_NO_THROW(connection.Open(text)) << text;
        odbc::DataSet rows(connection);
        rows.Open("SELECT CURRENT_USER() LIKE 'wizpw@%', DATABASE(), @@port");
        EXPECT_EQ(rows.Field(0).value_or(""), "1");
        EXPECT_EQ(rows.Field(1).value_or(""), "wizpw");
        EXPECT_EQ(rows.Field(2).value_or(""), std::to_string(Db().Port()));
    }
    // The web page takes the same road, 127.0.0.1 at the port, with the same password.
    EXPECT_EQ(RunPhp(webRoot_.Path() / "index.php"), "Zabrin: database reachable\n");
    const fs::path reader = webRoot_.Path() / "read.php";
    WriteText(reader, "<?php require 'config.php'; echo $db_host, '|', $db_port, '|', $db_user, '|', $db_pass, '|', "
                      "$db_name;\n");
    EXPECT_EQ(RunPhp(reader), "127.0.0.1|" + std::to_string(Db().Port()) + "|wizpw|" + password_ + "|wizpw");
    Db().ExecAsRoot("DROP DATABASE wizpw; DROP USER 'wizpw'@'localhost', 'wizpw'@'127.0.0.1';");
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
        WriteText(app_ / "config.ini", kConfigIni);
        Systemd().RunUnitFiles(Units().Path().string());
    }
    void TearDown() override {
        for (const char* service : {"zabrn", kWebService, kDbService}) systemd::StopServiceAndWait("", service);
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
    const int dbPort = zabrn::test::FreeTcpPort();
    const int webPort = zabrn::test::FreeTcpPort();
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
    // Set up as the system's root, MariaDB's root keeps its login over the socket, without
    // a password.
    if (::geteuid() == 0) {
        QProcess client;
        client.start(QString::fromStdString((app_ / "mysql/bin/mysql").string()),
                     {"-h", "localhost", "-u", "root", "--batch", "--skip-column-names", "-e", "SELECT CURRENT_USER()"});
        ASSERT_TRUE(client.waitForFinished(60'000));
        EXPECT_EQ(client.readAllStandardOutput().toStdString(), "root@localhost\n")
            << client.readAllStandardError().toStdString();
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
    const int result = RUN_ALL_TESTS();
    zabrn::setup::SystemdOfTheRun().reset();
    return result;
}
