// Pictures of the setup wizard for the README: the built-in database settings with their
// colours, and the summary. Run on a display (xvfb-run) from the source folder:
//   wizard_screenshots PREFIX     writes PREFIX-settings.png and PREFIX-summary.png
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdio>
#include <filesystem>

#include "support/files.h"
#include "wizard.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: wizard_screenshots PREFIX\n");
        return 2;
    }
    QApplication::setApplicationName(zabrn::setup::TForm1::kTitle);
    const zabrn::test::TempDir root("zabrn_wizard_shots");
    for (const char* folder : {"mysql", "apache", "php"}) std::filesystem::create_directory(root.Path() / folder);
    zabrn::setup::TForm1 form({"zabrn_init_cfg", QString::fromStdString(root.Path().string())});
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) return 1;
    const auto save = [&](const char* name) {
        QTest::qWait(200);
        const QString file = QString("%1-%2.png").arg(argv[1], name);
        if (!form.grab().save(file)) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    };
    form.Button_Next->click();
    form.Button_Next->click();
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_RootPassword1, "Secret1");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_RootPassword2, "Secret");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_UserPassword1, "zabrn-pass");
    QTest::keyClicks(form.Edit_MySQL_BuiltIn_Settings_UserPassword2, "zabrn-pass");
    save("settings");
    QTest::keyClick(form.Edit_MySQL_BuiltIn_Settings_RootPassword2, '1');
    for (int i = 0; i < 4; ++i) form.Button_Next->click();  // service, web type, web server, summary
    save("summary");
    return 0;
}
