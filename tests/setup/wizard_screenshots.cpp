// Pictures of the setup wizard for the README: the built-in database settings with their
// colours, the summary, and the log of a run with an external database server (a private
// MariaDB) and web server, systemd faked. Run on a display (xvfb-run) from the source folder:
//   wizard_screenshots PREFIX     writes PREFIX-settings.png, PREFIX-summary.png, PREFIX-run.png
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/test_mariadb.h"
#include "wizard.h"

// The program ends with 2 unless exactly one argument, the prefix, follows the program's name. The
// QApplication is made first because every widget below needs it.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: wizard_screenshots PREFIX\n");
        return 2;
    }
    // The title also serves as the application's name, as in the tests' main.
    QApplication::setApplicationName(zabrn::setup::TForm1::kTitle);
    const zabrn::test::TempDir root("zabrn_wizard_shots");
    // With mysql, apache and php in the root, the built-in database and web choices are offered,
    // so two presses of Next reach the built-in settings page.
    for (const char* folder : {"mysql", "apache", "php"}) std::filesystem::create_directory(root.Path() / folder);
    // The list stands for a command line: the program's name, then the folder taken as the
    // application root.
    zabrn::setup::TForm1 form({"zabrn_init_cfg", QString::fromStdString(root.Path().string())});
    form.show();
    // A window that was never shown would grab blank, so the program gives up with 1.
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    // The short wait lets queued events be painted before the grab, such as the colour changes of
    // typed fields. With PREFIX "out/w" and name "settings", the file is "out/w-settings.png".
    const auto save = [&](const char* name) {
        QTest::qWait(200);
        const QString file = QString("%1-%2.png").arg(argv[1], name);
        // A failed write is only reported, and the exit code stays 0.
        if (!form.grab().save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    };
    // Welcome, then the database type page with built-in chosen, then its settings page.
    form.Button_Next->click();
    form.Button_Next->click();
    // Keys are typed one by one so that each change colours the fields as it would for a person.
    // The root pair differs ("Secret1" against "Secret") and shows red in the picture, while the
    // user pair matches.
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_RootPassword1, "Secret1");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_RootPassword2, "Secret");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_UserPassword1, "zabrn-pass");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_UserPassword2, "zabrn-pass");
    save("settings");
    // Now both root fields read "Secret1", so the settings page's check lets Next leave it.
    QTest::keyClick(form.Edit_MySQL_BuiltIn_Settings_RootPassword2, '1');
    for (int i = 0; i < 4; ++i) form.Button_Next->click();  // service, web type, web server, summary
    save("summary");

    // A run: the installation's templates and scripts, the collector, a document root.
    namespace fs = std::filesystem;
    // The test's private MariaDB serves as the external database server of the run.
    zabrn::test::TestMariaDb& db = zabrn::test::TestMariaDb::Instance();
    // The run meets no database of that name from before.
    db.Exec("DROP DATABASE IF EXISTS `" + db.Database() + "`");
    // The unit zabrn.service is registered with the fake systemd, which the wizard reaches through
    // the system bus address set below.
    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("zabrn.service");
    const zabrn::test::TempDir units("zabrn_wizard_shots_units");
    const zabrn::test::TempDir run("zabrn_wizard_shots_run");
    const zabrn::test::TempDir www("zabrn_wizard_shots_www");
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", units.Path().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemd.Address().c_str(), 1);
    // The folders default, initdb and zbwu are copied from the source tree into the run's root.
    for (const char* folder : {"default", "initdb", "zbwu"})
        fs::copy(fs::path(ZABRN_SOURCE_DIR) / folder, run.Path() / folder, fs::copy_options::recursive);
    // These are the empty target folders for the configuration files that the run writes, such as
    // mysql/my.ini and apache/conf/httpd.conf.
    for (const char* folder : {"mysql", "apache/conf", "php"}) fs::create_directories(run.Path() / folder);
    // The collector's binary, whose path is fixed at build time, goes into the root as zabrnsvc.
    fs::copy_file(ZABRNSVC_PATH, run.Path() / "zabrnsvc");
    std::ofstream(run.Path() / "config.ini") << "[daemon]\nport=0\n";
    // The second window has its own root; the first stays open but is not grabbed again.
    zabrn::setup::TForm1 wizard({"zabrn_init_cfg", QString::fromStdString(run.Path().string())});
    wizard.show();
    if (!QTest::qWaitForWindowExposed(&wizard)) return 1;
    wizard.Button_Next->click();
    // With external chosen, Next goes to the external connection page rather than to the built-in
    // settings.
    wizard.RadioButton_MySQL_Type_External->setChecked(true);
    wizard.Button_Next->click();
    wizard.Edit_MySQL_External_ServerHost->setText("127.0.0.1");
    wizard.Edit_MySQL_External_ServerPort->setText(QString::number(db.Port()));
    wizard.Edit_MySQL_External_ServerUsername->setText(QString::fromStdString(db.User()));
    wizard.Edit_MySQL_External_ServerPassword->setText(QString::fromStdString(db.Password()));
    // The name is put into the drop-down's edit without opening the list, so no connection is made
    // here.
    wizard.ComboBox_MySQL_External_Database->setEditText(QString::fromStdString(db.Database()));
    wizard.Button_Next->click();
    // The web interface is external too, so Next leads to the document root page and then to the
    // summary.
    wizard.RadioButton_Web_Type_External->setChecked(true);
    wizard.Button_Next->click();
    wizard.Edit_Web_External_Path->setText(QString::fromStdString(www.Path().string()));
    wizard.Button_Next->click();
    wizard.Button_Next->click();  // Execute
    wizard.ShowPanel(wizard.Panel_Execute);  // the log, which the finish page has covered
    // The wait lets the switch back to the log be painted before the grab.
    QTest::qWait(200);
    // The file is named as in save, but for the second window.
    const QString file = QString("%1-run.png").arg(argv[1]);
    if (!wizard.grab().save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    // The program returns 0 even when a picture could not be written.
    return 0;
}
