// The installation run of the wizard's last page: the configuration files, the built-in
// database server and its accounts, the data source, the database and its scripts, the
// web server or the web interface's files, and the services, each step one line of the log.
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "ini.h"
#include "routines.h"
#include "settings.h"
#include "strlist.h"
#include "systemd/servicecontrol.h"
#include "systemd/unitfiles.h"
#include "wizard.h"

namespace zabrn::setup {
namespace {

namespace fs = std::filesystem;

// The collector's service, which zabrnsvc /install registers.
constexpr const char* kCollectorService = "zabrn";
constexpr const char* kSchedulerService = "zabrn_scheduler";
// The group that Debian's web servers answer requests as.
constexpr const char* kWebGroup = "www-data";

QString Text(const std::string& text) { return QString::fromStdString(text); }

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The socket of the [client] section of the rendered server settings, which "localhost"
// stands for; empty when they name none.
std::string ClientSocket(const std::string& myIni) {
    std::string socket = IniFile::Load(myIni).ReadString("client", "socket", "");
    if (socket.size() >= 2 && socket.front() == '"' && socket.back() == '"') socket = socket.substr(1, socket.size() - 2);
    return socket;
}

// Each file directly in the folder to the document root of another web server, an earlier
// file of that name replaced. Failures are passed over: the web server's owner sees what
// is missing. A copy keeps the mode and group of its source, so the web server reads what
// it could.
void CopyWebFiles(const std::string& folder, const std::string& documentRoot) {
    std::vector<std::string> names;
    ListFiles(folder, names);
    for (const std::string& name : names) {
        const fs::path source = folder + name;
        const fs::path target = fs::path(documentRoot) / name;
        std::error_code ec;
        // A document root that is the web interface's own folder (or names it) holds the
        // files already: removing the target would remove them.
        if (fs::equivalent(source, target, ec)) continue;
        fs::remove(target, ec);
        if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec)) continue;
        // A file that others may not read (the database settings) stays with its owner
        // alone when its group cannot be kept.
        struct stat st {};
        if (::stat(source.c_str(), &st) == 0 && ::chown(target.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0 &&
            (st.st_mode & S_IROTH) == 0)
            fs::permissions(target, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    }
}

// Why the service does not run after a start that did not see it running: its unit and
// the state that the service manager shows for it, or why the manager could not tell.
// Empty when it runs after all (a start is refused for a unit that runs already).
std::string WhyNotRunning(const std::string& service) {
    const std::string unit = systemd::ServiceUnitName(service);
    try {
        const std::unique_ptr<systemd::ServiceManager> manager = systemd::ConnectServiceManager();
        const systemd::UnitStatus status = manager->QueryUnit(manager->LoadUnit(unit));
        if (status.state == systemd::UnitState::Running) return {};
        return unit + " did not start: its state is " + status.activeState;
    } catch (const std::exception& e) {
        return unit + " did not start: " + e.what();
    }
}

// True when the collector's settings beside it name no database, as the collector reads
// them: it then ends at once after every start.
bool CollectorLacksConnection(const std::string& configIni) {
    try {
        return ReadDaemonSettings(IniFile::Load(configIni)).connection.empty();
    } catch (const std::exception&) {
        return true;  // settings that cannot be read name nothing either
    }
}

}  // namespace

void TForm1::ApplyConfig(const std::string& fileName) {
    FileAccess access;
    TemplateValues values{AppRoot, DbName, DbHost, DbPass, DbPort, DbUser, HttpPort, HttpHost};
    const std::string name = FileNameOf(fileName);
    if (name == "my.ini") access.mode = 0600;
    if (name == "config.php") {
        const group* web = ::getgrnam(kWebGroup);
        access = web != nullptr ? FileAccess{0640, static_cast<long>(web->gr_gid)} : FileAccess{0600, -1};
        // The web page takes the data source's road to the server: the built-in server's
        // socket for "localhost", else TCP to the host and port, as the ODBC driver goes
        // to an external server (also to "localhost", which mysqli would take for a socket).
        if (!RadioButton_MySQL_Type_BuiltIn->isChecked()) values.dbHost = TcpHost(DbHost);
    }
    setup::ApplyConfig(values, fileName, access);
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (running_)
        event->ignore();
    else
        QWidget::closeEvent(event);
}

void TForm1::RunInstallation() {
    Button_Back->setEnabled(false);
    Button_Next->setEnabled(false);
    running_ = true;
    try {
        InstallationSteps();
    } catch (const std::exception& e) {
        running_ = false;
        ExecLog(QString::fromUtf8(e.what()), -1);
        throw std::runtime_error(std::string("An error happened:\n\n") + e.what());
    }
    running_ = false;
}

void TForm1::InstallationSteps() {
    ExecLog("", -1);
    ExecLog("Starting...", -1);
    DataSet.Close();
    Connection.Close();

    const bool builtInDb = RadioButton_MySQL_Type_BuiltIn->isChecked();
    const bool builtInWeb = RadioButton_Web_Type_BuiltIn->isChecked();
    DbHost = IfThenVariant<std::string>(builtInDb, "localhost", Utf8(Edit_MySQL_External_ServerHost->text()));
    DbPort = IfThenVariant(builtInDb, Utf8(Edit_MySQL_BuiltIn_Settings_Port->text()),
                           Utf8(Edit_MySQL_External_ServerPort->text()));
    DbUser = IfThenVariant(builtInDb, Utf8(Edit_MySQL_BuiltIn_Settings_UserName->text()),
                           Utf8(Edit_MySQL_External_ServerUsername->text()));
    DbPass = IfThenVariant(builtInDb, Utf8(Edit_MySQL_BuiltIn_Settings_UserPassword1->text()),
                           Utf8(Edit_MySQL_External_ServerPassword->text()));
    DbName = IfThenVariant(builtInDb, Utf8(Edit_MySQL_BuiltIn_Settings_DatabaseName->text()),
                           Utf8(ComboBox_MySQL_External_Database->currentText()));
    LowerAsciiInPlace(DbName);
    HttpHost = IfThenVariant<std::string>(builtInWeb, Utf8(ComboBox_Web_BuiltIn_Host->currentText()), "0.0.0.0");
    WebRoot = Utf8(Edit_Web_External_Path->text());
    HttpPort = IfThenVariant<std::string>(builtInWeb, Utf8(Edit_Web_BuiltIn_Port->text()), "80");

    // The schema script and the patches, in the order of their names: a folder lists its
    // files in no particular order, and patches build on each other.
    const std::string initdb = AppRoot + "initdb/";
    std::vector<std::string> scripts;
    ListFiles(initdb, scripts);
    std::sort(scripts.begin(), scripts.end());

    ProgressBar_Execute->setValue(0);
    ProgressBar_Execute->setMaximum(static_cast<int>(ConfigFiles.size()) + IfThenVariant(builtInDb, 3, 0) + 2 +
                                    static_cast<int>(scripts.size()) + IfThenVariant(builtInWeb, 3, 0) + 1 + 2 +
                                    IfThenVariant(builtInDb, 1, 0) + 2);
    const auto advance = [this] { ProgressBar_Execute->setValue(ProgressBar_Execute->value() + 1); };
    // Failures that do not stop the run (an outside program that fails, a statement of a
    // script) are written under the line of their step, each line indented, and the finish
    // page names the steps that met one, with what was written under them.
    QString currentStep;
    bool currentFailed = false;
    QStringList failures;  // the failed steps, each followed by its indented lines
    const auto beginStep = [&](const QString& text) {
        currentStep = text;
        currentFailed = false;
        return ExecLog(text, -1);
    };
    const auto stepFailed = [&](const std::string& failure) {
        if (!std::exchange(currentFailed, true)) failures << currentStep;
        for (const QString& line : QString::fromStdString(failure).split('\n', Qt::SkipEmptyParts)) {
            ExecLog("    " + line, -1);
            failures << "    " + line;
        }
    };
    // A step: its line, its work, "OK" on its line once the work has returned, and an
    // advance of the bar when it has one. Returns the line.
    enum Bar { kNoAdvance, kAdvance };
    const auto step = [&](const QString& text, const std::function<void()>& work, Bar bar = kAdvance) {
        const int line = beginStep(text);
        work();
        ExecLog("OK", line);
        if (bar == kAdvance) advance();
        return line;
    };
    // An outside program of the current step: its failure is the step's.
    const auto run = [&](const std::string& program, const std::string& params, const std::string& input = {}) {
        const ProgramEnd end = RunAndWait(AppRoot + program, params, input);
        if (!end.failure.empty()) stepFailed(end.failure);
    };
    // A service of the current step: when it does not run after its start, that is the
    // step's failure.
    const auto startService = [&](const std::string& service) {
        if (systemd::StartServiceAndWait("", service)) return;
        const std::string why = WhyNotRunning(service);
        if (!why.empty()) stepFailed(why);
    };
    const auto openConnection = [this] {
        if (!Connection.IsOpen()) Connection.Open(kConnectionString);
    };
    // A failing statement holds the run in its message box until the user has closed it.
    const auto runScript = [&](const std::string& file) {
        ExecuteSqlScript(Connection, kConnectionString, ReadSqlScript(file), [&](const std::string& failure) {
            ShowMessageAndWait(failure);
            stepFailed(failure);
        });
    };

    ExecLog("Applying configuration files...", -1);
    for (const std::string& file : ConfigFiles)
        step(Text("Applying " + FileNameOf(file) + "..."), [&] { ApplyConfig(file); });

    const std::string mysqlService = Utf8(Edit_MySQL_BuiltIn_Service_ServiceName->text());
    if (builtInDb) {
        step("Installing MySQL service...",
             [&] { run("mysql/bin/mysqld", "--install " + QuoteIfSpaced(mysqlService)); });
        step("Starting MySQL service...", [&] { startService(mysqlService); });
        // The statements carry passwords: they go to the client on its standard input.
        step("Applying MySQL secirity...", [&] {
            for (const std::string& statement :
                 SecurityStatements(DbUser, DbPass, DbName, Utf8(Edit_MySQL_BuiltIn_Settings_RootPassword1->text())))
                run("mysql/bin/mysql", "-h " + DbHost + " -P " + DbPort + " -u root", statement + "\n");
        });
    }

    // The built-in server is reached as "localhost" through its socket.
    const std::string socket = builtInDb ? ClientSocket(ConfigFiles[0]) : std::string();
    step("Creating ODBC datasource...",
         [&] { CreateOdbcDataSource(kDataSource, DbHost, DbUser, DbPass, "", DbPort, socket); }, kNoAdvance);
    step("Testing connection...", [&] { Connection.Open(kConnectionString); }, kNoAdvance);

    const int checkLine = ExecLog("Checking database...", -1);
    // The server may tell names apart by their letter case (MariaDB on Linux does): the
    // database found is named as the server names it. On an external server a database whose
    // name is exactly the typed one is that database, capitals and all; otherwise the name is
    // the lower-cased one, or a database whose name differs from it in letter case alone, or
    // a new one created with it.
    const std::string typed = Utf8(ComboBox_MySQL_External_Database->currentText());
    DataSet.Close();
    DataSet.Open("SHOW DATABASES");
    bool exact = false, same = false;
    std::string otherCase;
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
        const std::string name = DataSet.Field(0).value_or("");
        exact = exact || (!builtInDb && name == typed);
        same = same || name == DbName;
        std::string lower = name;
        LowerAsciiInPlace(lower);
        if (otherCase.empty() && lower == DbName) otherCase = name;
    }
    DataSet.Close();
    const bool found = exact || same || !otherCase.empty();
    const std::string serverName = exact ? typed : same ? DbName : found ? otherCase : DbName;
    if (serverName != DbName) {
        DbName = serverName;
        // The files rendered above name the database too.
        for (const std::string& file : ConfigFiles) ApplyConfig(file);
    }
    ExecLog(IfThenVariant<QString>(found, "Found", "Not found, creating"), checkLine);
    int createLine = -1;
    if (!found) {
        createLine = beginStep("Creating database...");
        odbc::Command(Connection).Execute("CREATE DATABASE " + SqlName(DbName) + ";");
    }
    // The connection goes in either case: the next statement opens it again through the
    // data source that now names the database.
    Connection.Close();
    CreateOdbcDataSource(kDataSource, DbHost, DbUser, DbPass, DbName, DbPort, socket);
    if (!found) {
        runScript(initdb + "base.sql");
        ExecLog("OK", createLine);
    }
    advance();

    ExecLog("Applying patches...", -1);
    for (const std::string& name : scripts) {
        if (name == "base.sql") continue;
        openConnection();
        DataSet.Close();
        DataSet.Open("SELECT * FROM `version` WHERE `version`=" + SqlString(name) + ";");
        if (DataSet.RecordCount() == 0)
            step(Text("Applying " + name + "..."), [&] {
                runScript(initdb + name);
                openConnection();
                odbc::Command(Connection)
                    .Execute("INSERT IGNORE INTO `version` (`version`) VALUES (" + SqlString(name) + ");");
            });
        DataSet.Close();
    }

    if (builtInWeb) {
        const std::string webService = QuoteIfSpaced(Utf8(Edit_Web_BuiltIn_ServiceName->text()));
        step("Installing WebUI service...", [&] { run("apache/bin/httpd", "-k install -n " + webService); });
        step("Starting WebUI service...", [&] { run("apache/bin/httpd", "-k start -n " + webService); });
    }
    if (RadioButton_Web_Type_External->isChecked())
        step("Copying WebUI files...", [&] { CopyWebFiles(AppRoot + "zbwu/", WebRoot); }, kNoAdvance);
    advance();
    if (builtInWeb) advance();

    step("Installing Zabrin service...", [&] { run("zabrnsvc", "/install"); });
    if (builtInDb)
        step("Adding MySQL dependense...", [&] { AddServiceDependency(kCollectorService, mysqlService); });
    step("Starting Zabrin service...", [&] {
        startService(kCollectorService);
        // The run writes no connection string, and without one the collector ends in its
        // start-up: what it needs is said with its failure.
        if (CollectorLacksConnection(AppRoot + "config.ini"))
            stepFailed("The collector needs its database connection string (DSN=zabrn) in config.ini: set it with "
                       "\"Configure Zabrin now\", save it, and restart the service there.");
    });
    // The scheduler is not part of Zabrin: where it is missing, its steps have nothing to do.
    const bool scheduler = fs::exists(AppRoot + "scheduler");
    step("Installing Scheduler service...", [&] {
        if (scheduler) run("scheduler", "/install");
    });
    const int last = step("Starting Scheduler service...", [&] {
        if (scheduler) startService(kSchedulerService);
    });
    ExecLog("Finished", last);

    Button_Next->setEnabled(true);
    if (!failures.isEmpty()) {
        Label_Finish1->setText("Done, but some steps failed");
        Memo_Finish_Failed->setPlainText(failures.join('\n'));
        Label_Finish_Failed->show();
        Memo_Finish_Failed->show();
    }
    ShowPanel(Panel_Finish);
}

}  // namespace zabrn::setup
