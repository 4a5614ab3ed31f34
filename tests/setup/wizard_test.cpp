// The setup wizard's real window under Qt Test (offscreen): the pages and the moves between
// them, the summary, the log, the field colours and page checks, the drop-down lists (the
// databases of the test run's private MariaDB through a real data source), the folder
// browser, the keys and the finish. Service names are looked up in a temp unit folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apppath/apppath.h"
#include "ini.h"
#include "odbc/odbc.h"
#include "routines.h"
#include "support/eventloop.h"
#include "support/files.h"
#include "support/test_mariadb.h"
#include "wizard.h"

namespace zabrn::setup {
namespace {

namespace fs = std::filesystem;
using test::PumpUntil;
using test::ReadFile;
using test::TempDir;

// Binary mode writes the text byte for byte. An empty text leaves an empty file, which is all a
// unit file here needs in order to exist.
void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The folder that systemd's units are looked up in, for every test of this program.
const TempDir& Units() {
    // This function-local static is made on the first call, which main makes before any test to
    // point ZABRN_SYSTEMD_UNIT_DIR at it. Every test shares it, so a test that adds a unit file
    // removes it again at its end.
    static const TempDir units("zabrn_wizard_units");
    return units;
}

// A TCP listener on all addresses: on the given port when it can get it, else on one the
// system picks.
class Listener {
public:
    // With wanted 0, the system picks a free port. When bind or listen fails, as when another
    // process holds the wanted port, held_ stays false and Port() gives 0; the destructor still
    // closes the socket.
    explicit Listener(int wanted = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(wanted));
        socklen_t size = sizeof a;
        // A backlog of 1 is enough: nothing connects, and the listening socket only makes the port
        // count as in use for the wizard's port checks.
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd_, 1) == 0;
        // The bound address is read back to learn the port, including one the system chose; ntohs
        // converts it from network byte order.
        if (held_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) port_ = ntohs(a.sin_port);
    }
    // Closing the socket frees the port when the Listener leaves scope at the end of its test.
    ~Listener() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_;
    bool held_ = false;
    int port_ = 0;
};

// The text is split on newlines only; the memo's text is compared line for line with LogLines in
// this form.
QStringList Lines(const QString& text) { return text.split('\n'); }

// Each test gets a fresh temp application root and a window made by Open. form_ is declared after
// root_, so the window is destroyed before its folder.
class WizardTest : public ::testing::Test {
protected:
    // The application root holds the folders named; the window opens on the welcome page.
    void Open(std::initializer_list<const char*> folders) {
        // create_directories makes nested paths such as "apache/conf" too. Which of mysql, apache
        // and php exist decides which built-in choices the wizard offers.
        for (const char* folder : folders) fs::create_directories(root_.Path() / folder);
        // The list stands for a command line: the program's name, then the application root
        // without a trailing slash.
        form_ = std::make_unique<TForm1>(QStringList{"zabrn_init_cfg", Root()});
        form_->show();
        // Because this ASSERT is in a helper, a failure returns from Open only; the test body goes
        // on and records further failures.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    }
    QString Root() const { return QString::fromStdString(root_.Path().string()); }
    TForm1& F() { return *form_; }

    // The page a person sees: the one in front at a point that every page covers.
    QWidget* Front() {
        // childAt returns the deepest visible widget at that point of the window, which may be a
        // field inside a page rather than the page itself.
        QWidget* child = F().childAt(400, 200);
        // isAncestorOf walks up from that widget, so the first listed page that contains it is
        // returned. The result is nullptr when the point lies on none of them.
        for (QWidget* page : {F().Panel_Welcome, F().Panel_Finish, F().Panel_MySQL_Type, F().Panel_MySQL_BuiltIn_Settings,
                              F().Panel_MySQL_BuiltIn_Service, F().Panel_MySQL_External, F().Panel_Web_Type,
                              F().Panel_Web_BuiltIn, F().Panel_Web_External, F().Panel_Execute})
            if (child == page || page->isAncestorOf(child)) return page;
        return nullptr;
    }

    // The texts of the error boxes shown since the last call, which are closed.
    QStringList TakeMessages() {
        QStringList texts;
        // The wizard's error boxes are found as children of the window. Deleting each one closes
        // it, so the next call sees only boxes shown after this one.
        for (QMessageBox* box : F().findChildren<QMessageBox*>()) {
            // Every message box must carry the application's title.
            EXPECT_EQ(box->windowTitle(), TForm1::kTitle);
            texts << box->text();
            delete box;
        }
        return texts;
    }

    // Presses Next; the refusal's message, or an empty text when the page was left.
    QString Next() {
        // One click either leaves the page or refuses with a single message. value(0) gives an
        // empty text when there was no message.
        F().Button_Next->click();
        const QStringList messages = TakeMessages();
        EXPECT_LE(messages.size(), 1);
        return messages.value(0);
    }

    // Fills the current page with values that pass its check.
    void FillPage() {
        // Only pages 2, 4 and 7 start with fields that fail their check; the other pages' proposed
        // values pass as they are.
        switch (F().Step) {
        case 2:
            // Both fields of a pair get the same text, since a pair that differs is refused.
            for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_RootPassword1, F().Edit_MySQL_BuiltIn_Settings_RootPassword2})
                e->setText("rootpw");
            for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_UserPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2})
                e->setText("userpw");
            break;
        case 4:
            F().Edit_MySQL_External_ServerUsername->setText("ext");
            F().Edit_MySQL_External_ServerPassword->setText("extpw");
            // setEditText puts the name into the drop-down's edit without opening its list, so no
            // server is asked.
            F().ComboBox_MySQL_External_Database->setEditText("zabrn");
            break;
        case 7:
            // The root exists as a folder, which is what page 7 asks of a document root.
            F().Edit_Web_External_Path->setText(Root());
            break;
        }
    }

    // Goes on with filled pages until the page is reached.
    void GoTo(unsigned char step) {
        // The loop stops after ten presses, more than the nine pages need, so a page that never
        // lets go cannot loop forever. The ASSERT after the loop then names the step reached.
        for (int guard = 0; F().Step != step && guard < 10; ++guard) {
            FillPage();
            // Step is an unsigned char, so int() makes it print as a number rather than as a
            // character.
            ASSERT_EQ(Next(), "") << "on page " << int(F().Step);
        }
        ASSERT_EQ(F().Step, step);
    }

    // A field's colour shows its state: ColorOK when accepted, ColorBad when refused, and the
    // palette's base colour when untouched or emptied.
    bool Ok(const QWidget* field) { return TForm1::FieldColor(field) == F().ColorOK; }
    bool Bad(const QWidget* field) { return TForm1::FieldColor(field) == F().ColorBad; }
    bool Plain(const QWidget* field) {
        return TForm1::FieldColor(field) == QApplication::palette(field).color(QPalette::Base);
    }

    // A new temp folder is made for each test, and its path is the application root given to the
    // window.
    TempDir root_{"zabrn_wizard_root"};
    std::unique_ptr<TForm1> form_;
};

TEST_F(WizardTest, PagesFollowTheChoicesForwardAndBack) {
    // forward and back hold the steps visited, starting with the step at which the walk began.
    struct Case {
        const char* name;
        std::initializer_list<const char*> folders;
        bool externalDb, externalWeb;  // chosen by the user on pages 1 and 5
        std::vector<int> forward, back;
    };
    // Pages 2 and 3 need the mysql folder, and page 6 needs both apache and php; without them the
    // wizard goes to the external pages 4 and 7. For "apache without php" the path is therefore 0,
    // 1, 2, 3, 5, 7, 8.
    const Case cases[] = {
        {"both built-in", {"mysql", "apache", "php"}, false, false, {0, 1, 2, 3, 5, 6, 8}, {8, 6, 5, 3, 2, 1, 0}},
        {"no folders", {}, false, false, {0, 1, 4, 5, 7, 8}, {8, 7, 5, 4, 1, 0}},
        {"apache without php", {"mysql", "apache"}, false, false, {0, 1, 2, 3, 5, 7, 8}, {8, 7, 5, 3, 2, 1, 0}},
        {"external chosen", {"mysql", "apache", "php"}, true, true, {0, 1, 4, 5, 7, 8}, {8, 7, 5, 4, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old window is destroyed before its folders are removed and the root is made empty
        // again.
        form_.reset();
        fs::remove_all(root_.Path());
        fs::create_directories(root_.Path());
        Open(c.folders);
        // The array is indexed by Step: pages[i] is the panel of step i, for steps 0 to 8.
        QWidget* const pages[] = {F().Panel_Welcome, F().Panel_MySQL_Type, F().Panel_MySQL_BuiltIn_Settings,
                                  F().Panel_MySQL_BuiltIn_Service, F().Panel_MySQL_External, F().Panel_Web_Type,
                                  F().Panel_Web_BuiltIn, F().Panel_Web_External, F().Panel_Execute};
        std::vector<int> forward{F().Step};
        EXPECT_EQ(Front(), pages[0]);
        while (F().Step != 8) {
            // The radio is set on its own page before Next, so the wizard's next step follows the
            // choice.
            if (F().Step == 1 && c.externalDb) F().RadioButton_MySQL_Type_External->setChecked(true);
            if (F().Step == 5 && c.externalWeb) F().RadioButton_Web_Type_External->setChecked(true);
            FillPage();
            ASSERT_EQ(Next(), "") << "on page " << int(F().Step);
            forward.push_back(F().Step);
            EXPECT_EQ(Front(), pages[F().Step]);
            EXPECT_EQ(F().Button_Back->isEnabled(), true);
            // Only step 8 shows "Execute" on the Next button.
            EXPECT_EQ(F().Button_Next->text(), F().Step == 8 ? "Execute" : "Next >");
        }
        EXPECT_EQ(forward, c.forward);
        std::vector<int> back{F().Step};
        // Back retraces the forward path exactly, skipping the same pages.
        while (F().Step != 0) {
            F().Button_Back->click();
            back.push_back(F().Step);
            EXPECT_EQ(Front(), pages[F().Step]);
            EXPECT_TRUE(TakeMessages().isEmpty());  // Back checks nothing
        }
        EXPECT_EQ(back, c.back);
        // Step 0 has nowhere to go back to.
        EXPECT_FALSE(F().Button_Back->isEnabled());
    }
}

TEST_F(WizardTest, SummaryShowsTheChosenBranchWithPasswordsMaskedAndIsBuiltAnew) {
    // Only mysql exists, so the database is built-in and the web interface is external.
    Open({"mysql"});
    GoTo(2);
    // The proposed port depends on which ports are free, so it is read from the page rather than
    // fixed.
    const QString port = F().Edit_MySQL_BuiltIn_Settings_Port->text();
    GoTo(8);
    const QString root = Root() + "/";
    // Sub-items begin with a blank. Passwords show one star per character, so "rootpw" and
    // "userpw" each give six. The path is Root() as FillPage typed it, without the slash that the
    // application root gets.
    const QStringList builtInExternal{"Application root: " + root, "MySQL type: built-in", " Port: " + port,
                                      " Root password: ******", " Username: zabrn", " Password: ******",
                                      " Database: zabrn", " Service name: Zabrin Database",
                                      "Web Interface type: external", " Path: " + Root(), "",
                                      "Click Execute to start"};
    EXPECT_EQ(F().LogLines(), builtInExternal);
    EXPECT_EQ(Lines(F().Memo_Execute->toPlainText()), builtInExternal);
    EXPECT_EQ(F().Label_Execute_Info->text(), "Click Execute to start");

    // Leaving the summary and coming back rebuilds the log instead of adding to it.
    F().Button_Back->click();
    ASSERT_EQ(Next(), "");
    EXPECT_EQ(F().LogLines(), builtInExternal);  // once, not twice

    // Typed values survive a change of branch; only the chosen one is listed.
    while (F().Step != 1) F().Button_Back->click();
    // Going back from 8 passes 7, 5, 3 and 2 before reaching the database type page.
    F().RadioButton_MySQL_Type_External->setChecked(true);
    GoTo(8);
    // Page 4 proposed localhost and 3306. "extpw" has five characters, hence five stars.
    EXPECT_EQ(F().LogLines(),
              (QStringList{"Application root: " + root, "MySQL type: external", " Server host: localhost",
                           " Server port: 3306", " Username: ext", " Password: *****", " Database: zabrn",
                           "Web Interface type: external", " Path: " + Root(), "", "Click Execute to start"}));
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Settings_Port->text(), port);
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Settings_RootPassword1->text(), "rootpw");
}

TEST_F(WizardTest, ExecuteRunsWithEveryButtonDisabledAndAMissingTemplateEndsIt) {
    // With no folders in the root, the template default/my.ini is missing, so the run stops at its
    // first configuration file.
    Open({});
    GoTo(8);
    // The summary's length is kept so that only the run's own lines are compared below.
    const qsizetype summary = F().LogLines().size();
    const std::string cause = "Invalid filename: " + root_.Path().string() + "/default/my.ini";
    // The failure shows as a message box made of the fixed heading and the cause, and the same
    // cause ends the log.
    EXPECT_EQ(Next(), QString::fromStdString("An error happened:\n\n" + cause));
    // Step 9 is the finish step. After a failure, every button stays disabled and the log stays in
    // front.
    EXPECT_EQ(F().Step, 9);
    EXPECT_EQ(F().Button_Next->text(), "Finish");
    EXPECT_FALSE(F().Button_Back->isEnabled());
    EXPECT_FALSE(F().Button_Next->isEnabled());
    EXPECT_FALSE(F().Button_Cancel->isEnabled());
    EXPECT_EQ(Front(), F().Panel_Execute);
    EXPECT_EQ(F().LogLines().mid(summary),
              (QStringList{"", "Starting...", "Applying configuration files...", "Applying my.ini...",
                           QString::fromStdString(cause)}));
    QTest::keyClick(form_.get(), Qt::Key_Escape);  // Cancel is disabled
    EXPECT_TRUE(F().isVisible());
}

TEST_F(WizardTest, ExecLogAddsOrAppendsByIndex) {
    Open({});
    // Index -1 adds a line and returns its index, counting from 0.
    EXPECT_EQ(F().ExecLog("first", -1), 0);
    const int line = F().ExecLog("Installing MySQL service...", -1);
    EXPECT_EQ(line, 1);
    // An existing index appends the text to that line with a blank between them. The label under
    // the log always shows the latest text passed.
    EXPECT_EQ(F().ExecLog("OK", line), line);
    EXPECT_EQ(F().Label_Execute_Info->text(), "OK");
    EXPECT_EQ(F().ExecLog("x", 0), 2);  // the first line is never appended to
    EXPECT_EQ(F().ExecLog("y", 3), 3);  // past the end: a new line
    // The two appends to this line, "z" and then an empty text, turn "trailing " into "trailing z
    // ".
    EXPECT_EQ(F().ExecLog("trailing ", -1), 4);
    EXPECT_EQ(F().ExecLog("z", 4), 4);
    EXPECT_EQ(F().ExecLog("", 4), 4);
    // An empty text at -1 still makes a line, and it clears the label.
    EXPECT_EQ(F().ExecLog("", -1), 5);
    EXPECT_EQ(F().Label_Execute_Info->text(), "");
    EXPECT_EQ(F().LogLines(),
              (QStringList{"first", "Installing MySQL service... OK", "x", "y", "trailing z ", ""}));
    EXPECT_EQ(F().Memo_Execute->toPlainText(), F().LogLines().join('\n'));
}

TEST_F(WizardTest, ChoicePagesSetUpTheirRadiosAndDescriptions) {
    Open({"mysql", "apache", "php"});
    // On the welcome page no radio is chosen yet, and both descriptions are enabled.
    EXPECT_TRUE(F().Label_MySQL_Type_BuiltIn->isEnabled());
    EXPECT_TRUE(F().Label_MySQL_Type_External->isEnabled());  // nothing chosen yet
    GoTo(1);
    EXPECT_TRUE(F().RadioButton_MySQL_Type_BuiltIn->isEnabled());
    // With the mysql folder present, built-in is proposed, and the description of the option not
    // chosen is disabled.
    EXPECT_TRUE(F().RadioButton_MySQL_Type_BuiltIn->isChecked());
    EXPECT_TRUE(F().Label_MySQL_Type_BuiltIn->isEnabled());
    EXPECT_FALSE(F().Label_MySQL_Type_External->isEnabled());
    F().RadioButton_MySQL_Type_External->click();
    EXPECT_FALSE(F().Label_MySQL_Type_BuiltIn->isEnabled());
    EXPECT_TRUE(F().Label_MySQL_Type_External->isEnabled());
    F().RadioButton_MySQL_Type_BuiltIn->click();

    // An earlier choice stays when its folder has gone: selected, but disabled.
    fs::remove_all(root_.Path() / "mysql");
    // Back and then Next enter page 1 anew, which checks the folders again.
    F().Button_Back->click();
    ASSERT_EQ(Next(), "");
    EXPECT_FALSE(F().RadioButton_MySQL_Type_BuiltIn->isEnabled());
    EXPECT_TRUE(F().RadioButton_MySQL_Type_BuiltIn->isChecked());

    GoTo(5);
    // apache and php exist, so built-in web is proposed on page 5.
    EXPECT_TRUE(F().RadioButton_Web_Type_BuiltIn->isChecked());
    EXPECT_FALSE(F().Label_Web_Type_External->isEnabled());
}

// The descriptions that name the original platform's versions, and any other label, from
// the section of lang.ini in the application root; the other labels keep their texts.
TEST_F(WizardTest, LangIniOfTheRootSetsTheLabels) {
    // The first section belongs to another program and is ignored, as is the line starting with a
    // semicolon. The key written in lower case still sets Label_MySQL_Type_BuiltIn, so keys match
    // in any letter case.
    WriteText(root_.Path() / "lang.ini",
              "[zabrnapp]\nLabel_Web_Type_BuiltIn=not this section\n\n[zabrn_init_cfg]\n"
              "; Label_Welcome1=a comment\nlabel_mysql_type_builtin=MariaDB as a systemd service\n"
              "Label_Web_Type_BuiltIn=Apache 2.4 with PHP\n");
    Open({});
    EXPECT_EQ(F().Label_MySQL_Type_BuiltIn->text().toStdString(), "MariaDB as a systemd service");
    EXPECT_EQ(F().Label_Web_Type_BuiltIn->text().toStdString(), "Apache 2.4 with PHP");
    // A label that the section does not name keeps the text the window gives it.
    EXPECT_EQ(F().Label_MySQL_Type_External->text().toStdString(), "Specify connection parameters");
    EXPECT_NE(F().Label_Welcome1->text().toStdString(), "a comment");
}

TEST_F(WizardTest, DefaultsAreWrittenAsTypedAndTurnGreen) {
    // Whether or not this bind succeeds, 3306 is in use, so the wizard must propose a higher port.
    const Listener mysqlPort(3306);  // 3306 is taken, by this or by someone else
    // These units are named, in systemd's escaping, Zabrin Database and zabrin database #1. Both
    // names count as in use, so the wizard proposes "Zabrin Database #2".
    WriteText(Units().Path() / "Zabrin\\x20Database.service", "");
    WriteText(Units().Path() / "zabrin\\x20database\\x20\\x231.service", "");  // letter case does not matter
    Open({"mysql", "apache", "php"});
    GoTo(2);
    // The proposed port is read back and checked to be above 3306 and free on all addresses.
    const int port = F().Edit_MySQL_BuiltIn_Settings_Port->text().toInt();
    EXPECT_GT(port, 3306);
    EXPECT_TRUE(IsPortFree(port, "0.0.0.0"));
    for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_Port, F().Edit_MySQL_BuiltIn_Settings_DatabaseName,
                         F().Edit_MySQL_BuiltIn_Settings_UserName})
        EXPECT_TRUE(Ok(e)) << e->objectName().toStdString();
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Settings_UserName->text(), "zabrn");
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Settings_DatabaseName->text(), "zabrn");
    for (QLineEdit* e : {F().Edit_MySQL_BuiltIn_Settings_RootPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2})
        EXPECT_TRUE(Plain(e));
    // Empty passwords are refused on Next: focus goes to the first root password field and the
    // step stays 2.
    EXPECT_EQ(Next(), "Input root password!");
    EXPECT_EQ(F().focusWidget(), F().Edit_MySQL_BuiltIn_Settings_RootPassword1);
    EXPECT_EQ(F().Step, 2);

    GoTo(3);
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Service_ServiceName->text(), "Zabrin Database #2");
    EXPECT_TRUE(Ok(F().Edit_MySQL_BuiltIn_Service_ServiceName));
    GoTo(6);
    // Page 6 proposes listening on all addresses, a free port from 80 up, and a free service name.
    EXPECT_EQ(F().ComboBox_Web_BuiltIn_Host->currentText(), "0.0.0.0");
    EXPECT_TRUE(Ok(F().Edit_Web_BuiltIn_Port));
    EXPECT_GE(F().Edit_Web_BuiltIn_Port->text().toInt(), 80);
    EXPECT_EQ(F().Edit_Web_BuiltIn_ServiceName->text(), "Zabrin Web Interface");
    EXPECT_TRUE(Ok(F().Edit_Web_BuiltIn_ServiceName));

    // A field that holds anything keeps it; page 4 proposes 3306 without probing.
    F().Button_Back->click();
    F().RadioButton_Web_Type_External->setChecked(true);
    while (F().Step != 2) F().Button_Back->click();
    // A lone blank counts as content: it survives leaving and re-entering the page, and is
    // coloured as a bad port.
    F().Edit_MySQL_BuiltIn_Settings_Port->setText(" ");
    F().Button_Back->click();
    ASSERT_EQ(Next(), "");
    EXPECT_EQ(F().Edit_MySQL_BuiltIn_Settings_Port->text(), " ");
    EXPECT_TRUE(Bad(F().Edit_MySQL_BuiltIn_Settings_Port));
    F().Button_Back->click();
    // Page 4 fills its own defaults, proposing 3306 even though the Listener holds that port.
    F().RadioButton_MySQL_Type_External->setChecked(true);
    ASSERT_EQ(Next(), "");
    EXPECT_EQ(F().Edit_MySQL_External_ServerPort->text(), "3306");
    EXPECT_EQ(F().Edit_MySQL_External_ServerHost->text(), "localhost");
    // Units() is shared by all tests, so these files are removed for the tests that follow.
    fs::remove(Units().Path() / "Zabrin\\x20Database.service");
    fs::remove(Units().Path() / "zabrin\\x20database\\x20\\x231.service");
}

TEST_F(WizardTest, FieldsAreColouredAsTheyChange) {
    // The system picks a port and this Listener holds it, so it stands for a port in use.
    const Listener held;
    Open({"mysql"});
    GoTo(2);
    QLineEdit* port = F().Edit_MySQL_BuiltIn_Settings_Port;
    // Zero, negatives, letters, a leading blank, anything above 65535 and a leading sign all turn
    // the field red.
    for (const char* text : {"0", "-1", "abc", "80abc", " 80", "65536", "$50"}) {
        port->setText(text);
        EXPECT_TRUE(Bad(port)) << text;
    }
    port->setText(QString::number(held.Port()));
    EXPECT_TRUE(Bad(port));
    // When emptied, the field returns to its plain colour rather than red.
    port->clear();
    EXPECT_TRUE(Plain(port));

    QLineEdit* root1 = F().Edit_MySQL_BuiltIn_Settings_RootPassword1;
    QLineEdit* root2 = F().Edit_MySQL_BuiltIn_Settings_RootPassword2;
    // keyClicks types key by key, so the fields are coloured after each change.
    QTest::keyClicks(root1, "Secret");
    EXPECT_TRUE(Bad(root1) && Bad(root2));  // only one of the pair typed
    QTest::keyClicks(root2, "secret");
    EXPECT_TRUE(Bad(root1) && Bad(root2));  // differs in case
    root2->setText("Secret");
    EXPECT_TRUE(Ok(root1) && Ok(root2));
    // Each pair is coloured on its own, so typing the root pair leaves the user pair plain.
    EXPECT_TRUE(Plain(F().Edit_MySQL_BuiltIn_Settings_UserPassword1));  // the other pair is untouched
    root1->clear();
    root2->clear();
    EXPECT_TRUE(Plain(root1) && Plain(root2));

    // The colour follows the check of Next: what the data source cannot keep is red. The
    // root password goes to the server alone.
    const struct {
        QLineEdit *first, *second;
        const char* text;
        bool accepted;
    } pairs[] = {
        {F().Edit_MySQL_BuiltIn_Settings_UserPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2, "userpw ", false},
        {F().Edit_MySQL_BuiltIn_Settings_UserPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2, "\tuserpw", false},
        {F().Edit_MySQL_BuiltIn_Settings_UserPassword1, F().Edit_MySQL_BuiltIn_Settings_UserPassword2, "user pw", true},
        {root1, root2, " rootpw ", true},
    };
    // Each case fills a whole pair alike, and both fields must then share one colour: green when
    // accepted, red otherwise.
    for (const auto& c : pairs) {
        c.first->setText(c.text);
        c.second->setText(c.text);
        EXPECT_EQ(Ok(c.first) && Ok(c.second), c.accepted) << c.text;
        EXPECT_EQ(Bad(c.first) && Bad(c.second), !c.accepted) << c.text;
        c.first->clear();
        c.second->clear();
    }

    // The server's own databases, "test", and what the data source cannot keep.
    QLineEdit* db = F().Edit_MySQL_BuiltIn_Settings_DatabaseName;
    // Reserved names match in any letter case, and a name with a blank at either end is red too.
    for (const char* name : {"mysql", "TEST", "Information_Schema", "performance_schema", "SYS", " zabrn", "zabrn "}) {
        db->setText(name);
        EXPECT_TRUE(Bad(db)) << name;
    }
    // Names that only contain a reserved word, or that hold an inner blank, are accepted.
    for (const char* name : {"system", "sys_db", "my sql"}) {
        db->setText(name);
        EXPECT_TRUE(Ok(db)) << name;
    }
    db->clear();
    // "TestDB" typed key by key shows as "testdb", because the field lower-cases its text.
    QTest::keyClicks(db, "TestDB");
    EXPECT_EQ(db->text(), "testdb");  // lower case as typed
    EXPECT_TRUE(Ok(db));
    QLineEdit* user = F().Edit_MySQL_BuiltIn_Settings_UserName;
    // Text set by setText is lower-cased as well, and "root" is refused as a user name; "rooter"
    // passes, but "rooter " does not.
    user->setText("ROOT");
    EXPECT_EQ(user->text(), "root");
    EXPECT_TRUE(Bad(user));
    user->setText("rooter");
    EXPECT_TRUE(Ok(user));
    user->setText("rooter ");
    EXPECT_TRUE(Bad(user));
}

TEST_F(WizardTest, PageChecksRefuseWithMessageAndFocus) {
    // The held port stands for one in use on pages 2 and 6.
    const Listener held;
    // A unit named Taken makes "taken" and "TAKEN" count as used service names on pages 3 and 6.
    WriteText(Units().Path() / "Taken.service", "");
    // A plain file, to be refused as a document root.
    WriteText(root_.Path() / "a-file", "");
    struct Case {
        const char* name;
        int step;
        std::function<void(TForm1&)> change;
        const char* message;  // empty: the page is left
        std::function<QWidget*(TForm1&)> focus;
    };
    const QString heldPort = QString::number(held.Port());
    const Case cases[] = {
        {"port emptied", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_Port->clear(); }, "Input port!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_Port; }},
        {"port held", 2, [&](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_Port->setText(heldPort); }, "Input port!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_Port; }},
        {"port and database wrong", 2,
         [](TForm1& f) {
             // When both the port and the database are wrong, the port's message is the one shown.
             f.Edit_MySQL_BuiltIn_Settings_Port->setText("0");
             f.Edit_MySQL_BuiltIn_Settings_DatabaseName->setText("mysql");
         },
         "Input port!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_Port; }},
        {"root password repeated wrong", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_RootPassword2->setText("x"); },
         "Input root password!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_RootPassword1; }},
        {"database reserved", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_DatabaseName->setText("test"); },
         "Input database name!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_DatabaseName; }},
        {"database the server's own", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_DatabaseName->setText("sys"); },
         "Input database name!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_DatabaseName; }},
        {"user root", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_UserName->setText("root"); }, "Input user name!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_UserName; }},
        {"user empty", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_UserName->clear(); }, "Input user name!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_UserName; }},
        {"user password only once", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_UserPassword2->clear(); },
         "Input user password!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_UserPassword1; }},
        {"user password with a blank at its end", 2,
         [](TForm1& f) {
             // A trailing blank in the user password is refused because the data source could not
             // give it back as typed.
             for (QLineEdit* e : {f.Edit_MySQL_BuiltIn_Settings_UserPassword1, f.Edit_MySQL_BuiltIn_Settings_UserPassword2})
                 e->setText("userpw ");
         },
         "The user password begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_UserPassword1; }},
        {"database with a blank at its start", 2,
         [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_DatabaseName->setText(" zabrn"); },
         "The database name begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_DatabaseName; }},
        {"user with a blank at its end", 2, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Settings_UserName->setText("zabrn "); },
         "The user name begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Settings_UserName; }},
        // Only the data source's values: the root password goes to the server alone.
        {"root password with blanks at its ends", 2,
         [](TForm1& f) {
             for (QLineEdit* e : {f.Edit_MySQL_BuiltIn_Settings_RootPassword1, f.Edit_MySQL_BuiltIn_Settings_RootPassword2})
                 e->setText(" rootpw ");
         },
         "", nullptr},
        {"service taken", 3, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Service_ServiceName->setText("taken"); },
         "Input service name!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Service_ServiceName; }},
        {"service with a quote", 3, [](TForm1& f) { f.Edit_MySQL_BuiltIn_Service_ServiceName->setText("a\"b"); },
         "Input service name!", [](TForm1& f) { return f.Edit_MySQL_BuiltIn_Service_ServiceName; }},
        {"host empty", 4, [](TForm1& f) { f.Edit_MySQL_External_ServerHost->clear(); }, "Input server host!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerHost; }},
        {"external user empty", 4, [](TForm1& f) { f.Edit_MySQL_External_ServerUsername->clear(); }, "Input user name!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerUsername; }},
        {"external password empty", 4, [](TForm1& f) { f.Edit_MySQL_External_ServerPassword->clear(); },
         "Input user password!", [](TForm1& f) { return f.Edit_MySQL_External_ServerPassword; }},
        {"database empty", 4, [](TForm1& f) { f.ComboBox_MySQL_External_Database->setEditText(""); },
         "Input or select database!", [](TForm1& f) { return f.ComboBox_MySQL_External_Database; }},
        {"external database the server's own", 4,
         [](TForm1& f) { f.ComboBox_MySQL_External_Database->setEditText("SYS"); },
         "The database SYS is the server's own: input or select another database!",
         [](TForm1& f) { return f.ComboBox_MySQL_External_Database; }},
        {"external database test", 4, [](TForm1& f) { f.ComboBox_MySQL_External_Database->setEditText("test"); }, "",
         nullptr},
        {"no port, user root", 4,
         [](TForm1& f) {
             // On page 4, an empty port and the user root both let the page be left, unlike the
             // built-in checks on page 2.
             f.Edit_MySQL_External_ServerHost->setText("db.example");
             f.Edit_MySQL_External_ServerPort->clear();
             f.Edit_MySQL_External_ServerUsername->setText("root");
         },
         "", nullptr},
        // What the data source would not give back as typed.
        {"blank host", 4, [](TForm1& f) { f.Edit_MySQL_External_ServerHost->setText(" "); },
         "The server host begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerHost; }},
        {"external password with blanks at its ends", 4,
         [](TForm1& f) { f.Edit_MySQL_External_ServerPassword->setText(" extpw "); },
         "The user password begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerPassword; }},
        {"external password too long", 4,
         [](TForm1& f) { f.Edit_MySQL_External_ServerPassword->setText(QString(996, 'p')); },
         "The user password is longer than 995 bytes: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerPassword; }},
        {"external database with a tab at its end", 4,
         [](TForm1& f) { f.ComboBox_MySQL_External_Database->setEditText("zabrn\t"); },
         "The database name begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.ComboBox_MySQL_External_Database; }},
        {"external user with a blank at its start", 4,
         [](TForm1& f) { f.Edit_MySQL_External_ServerUsername->setText(" ext"); },
         "The user name begins or ends with a blank: the ODBC data source cannot keep it exactly!",
         [](TForm1& f) { return f.Edit_MySQL_External_ServerUsername; }},
        {"address empty", 6, [](TForm1& f) { f.ComboBox_Web_BuiltIn_Host->setEditText(""); }, "Input address!",
         [](TForm1& f) { return f.ComboBox_Web_BuiltIn_Host; }},
        {"web port held", 6, [&](TForm1& f) { f.Edit_Web_BuiltIn_Port->setText(heldPort); }, "Input port!",
         [](TForm1& f) { return f.Edit_Web_BuiltIn_Port; }},
        {"web service taken", 6, [](TForm1& f) { f.Edit_Web_BuiltIn_ServiceName->setText("TAKEN"); },
         "Input service name!", [](TForm1& f) { return f.Edit_Web_BuiltIn_ServiceName; }},
        {"document root a file", 7, [&](TForm1& f) { f.Edit_Web_External_Path->setText(Root() + "/a-file"); },
         "Document root should exists!", [](TForm1& f) { return f.Edit_Web_External_Path; }},
        {"document root missing", 7, [&](TForm1& f) { f.Edit_Web_External_Path->setText(Root() + "/none"); },
         "Document root should exists!", [](TForm1& f) { return f.Edit_Web_External_Path; }},
        {"document root empty", 7, [](TForm1& f) { f.Edit_Web_External_Path->clear(); },
         "Document root should exists!", [](TForm1& f) { return f.Edit_Web_External_Path; }},
    };
    // Each case starts from a new window that has only the folders its page needs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form_.reset();
        fs::remove_all(root_.Path() / "mysql");
        fs::remove_all(root_.Path() / "apache");
        fs::remove_all(root_.Path() / "php");
        // Pages 2, 3 and 6 need the built-in choices, pages 4 and 7 the external ones.
        if (c.step == 2 || c.step == 3) Open({"mysql"});
        else if (c.step == 6) Open({"mysql", "apache", "php"});
        else Open({});
        GoTo(static_cast<unsigned char>(c.step));
        // The page first gets values that pass, then the one change under test.
        FillPage();
        c.change(F());
        // Focus is moved away first, so the check below sees where the wizard puts it after
        // refusing.
        F().Panel_Main->setFocus();
        EXPECT_EQ(Next(), c.message);
        // A refusal keeps the step and focuses the field at fault, while an accepted page changes
        // the step.
        if (c.focus) {
            EXPECT_EQ(F().Step, c.step);
            EXPECT_EQ(F().focusWidget(), c.focus(F())) << F().focusWidget()->objectName().toStdString();
        } else {
            EXPECT_NE(F().Step, c.step);
        }
    }
    fs::remove(Units().Path() / "Taken.service");
}

TEST_F(WizardTest, HostListStartsWithTheAnyAndLoopbackAddressesAndKeepsTheText) {
    Open({"mysql", "apache", "php"});
    GoTo(6);
    DropDownBox* box = F().ComboBox_Web_BuiltIn_Host;
    // Text typed before the list opens must survive the list being filled.
    box->setEditText("10.1.2.3");
    for (int open = 0; open < 2; ++open) {  // rebuilt on every opening
        box->showPopup();
        box->hidePopup();
    }
    // The list must hold at least the any and loopback addresses, in that order, with no address
    // listed twice after two rebuilds.
    ASSERT_GE(box->count(), 2);
    EXPECT_EQ(box->itemText(0), "0.0.0.0");
    EXPECT_EQ(box->itemText(1), "127.0.0.1");
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    EXPECT_EQ(items.removeDuplicates(), 0);
    EXPECT_EQ(box->currentText(), "10.1.2.3");
}

TEST_F(WizardTest, FolderBrowserFillsThePathOrKeepsIt) {
    Open({});
    GoTo(7);
    // The folder's name holds a blank.
    fs::create_directories(root_.Path() / "www root");
    const QString chosen = Root() + "/www root";
    F().Edit_Web_External_Path->setText("typed");
    for (const bool accept : {false, true}) {
        // The click below opens a modal dialog and returns only once it closes. A zero-delay timer
        // runs inside the dialog's event loop and answers it.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // A failed ASSERT here returns from the lambda only.
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Select document root");
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            // When rejected, the dialog leaves the typed text alone.
            if (!accept) return dialog->reject();
            dialog->setDirectory(Root());
            dialog->selectFile(chosen);
            // accept is a slot, so it is called through the meta-object system.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        F().Button_Web_External_Path->click();
        EXPECT_EQ(F().Edit_Web_External_Path->text(), accept ? chosen : "typed");
    }
    // The chosen folder exists, so page 7 can be left.
    EXPECT_EQ(Next(), "");
}

TEST_F(WizardTest, EnterPressesNextAndEscClosesOnEveryPageBeforeTheRun) {
    Open({});
    // Return pressed on the window acts as Next, moving from welcome to the database type page.
    QTest::keyClick(form_.get(), Qt::Key_Return);
    EXPECT_EQ(F().Step, 1);
    // With no folders, external is proposed, so Next from page 1 goes to page 4. Enter pressed
    // inside an edit reaches Next as well.
    QTest::keyClick(F().Edit_MySQL_External_ServerHost, Qt::Key_Enter);  // from an edit too
    EXPECT_EQ(F().Step, 4);
    // Before the run, Escape closes the window.
    QTest::keyClick(F().Edit_MySQL_External_ServerHost, Qt::Key_Escape);
    EXPECT_FALSE(F().isVisible());
}

TEST_F(WizardTest, CommandLineRoot) {
    fs::create_directories(root_.Path() / "mysql");
    const struct {
        QString argument;
        std::string root;
    } cases[] = {
        {Root(), root_.Path().string() + "/"},  // a folder given without "/" still takes its sub-folders
        {Root() + "/", root_.Path().string() + "/"},
        // A folder named from the current one is the same folder wherever a program runs.
        {QString::fromStdString(fs::relative(root_.Path()).string()), root_.Path().string() + "/"},
        {Root() + "/missing", ExecutableDir().string() + "/"},
        {"", ExecutableDir().string() + "/"},
    };
    // A missing folder and an empty argument both fall back to the program's own folder, and every
    // root is kept with a trailing slash.
    for (const auto& c : cases) {
        TForm1 form({"zabrn_init_cfg", c.argument});
        form.show();
        EXPECT_EQ(form.AppRoot, c.root) << c.argument.toStdString();
        // All four configuration files that the run writes are derived from the root.
        EXPECT_EQ(form.ConfigFiles,
                  (std::vector<std::string>{c.root + "mysql/my.ini", c.root + "apache/conf/httpd.conf",
                                            c.root + "php/php.ini", c.root + "zbwu/config.php"}));
    }
}

TEST_F(WizardTest, FinishStartsTheConfiguratorWhenTickedAndCloses) {
    const fs::path marker = root_.Path() / "configurator-ran";
    // The shell script zabrncfg appends its working folder to the marker each time it runs.
    WriteText(root_.Path() / "zabrncfg", "#!/bin/sh\npwd >> '" + marker.string() + "'\n");
    fs::permissions(root_.Path() / "zabrncfg", fs::perms::owner_all);
    for (const bool ticked : {false, true}) {  // a start by the first would show as a second line
        form_.reset();
        Open({});
        // Step is set directly to 9 instead of running the installation.
        F().Step = 9;  // the finish page after a run
        F().CheckBox_Finish_StartConfig->setChecked(ticked);
        // On the finish step, CheckNextStep returns false, hides the window and leaves the step at
        // 9.
        EXPECT_FALSE(F().CheckNextStep());
        EXPECT_FALSE(F().isVisible());
        EXPECT_EQ(F().Step, 9);
    }
    // The start does not wait for the script, so events are pumped until the marker holds exactly
    // one line: the root as the working folder, written by the ticked pass.
    ASSERT_TRUE(PumpUntil([&] { return ReadFile(marker) == root_.Path().string() + "\n"; })) << ReadFile(marker);
}

TEST_F(WizardTest, ApplyConfigRendersWithTheFormsValues) {
    Open({});
    fs::create_directories(root_.Path() / "default");
    fs::create_directories(root_.Path() / "zbwu");
    // The template's placeholders are written between percent signs.
    WriteText(root_.Path() / "default" / "config.php", "%app%|%mysql_db%|%mysql_user%|%httpd_host%");
    F().DbName = "zabrn";
    F().DbUser = "zuser";
    F().HttpHost = "0.0.0.0";
    // ConfigFiles[3] is zbwu/config.php, and its template is read from default/config.php.
    F().ApplyConfig(F().ConfigFiles[3]);
    EXPECT_EQ(ReadFile(F().ConfigFiles[3]), F().AppRoot + "|zabrn|zuser|0.0.0.0");
}

// The database list and the data source, against the test run's private server.
class WizardDbTest : public WizardTest {
protected:
    static test::TestMariaDb& Db() { return test::TestMariaDb::Instance(); }
    // Page 4 is reached because no folders are given, and it is pointed at the private server with
    // the caller's user and password.
    void Connect(QString user, QString password) {
        Open({});
        GoTo(4);
        F().Edit_MySQL_External_ServerHost->setText("127.0.0.1");
        F().Edit_MySQL_External_ServerPort->setText(QString::number(Db().Port()));
        F().Edit_MySQL_External_ServerUsername->setText(user);
        F().Edit_MySQL_External_ServerPassword->setText(password);
    }
    // The first field of a query through the data source "zabrn", or "NULL".
    static std::string ThroughDataSource(const std::string& query) {
        odbc::Connection connection;
        connection.Open("DSN=zabrn");
        odbc::DataSet rows(connection);
        rows.Open(query);
        // value_or gives "NULL" for an SQL NULL, so the result is always a text.
        return rows.Field(0).value_or("NULL");
    }
    // Opens the database list, which must fill without a message; its items.
    QStringList OpenDatabaseList() {
        DropDownBox* box = F().ComboBox_MySQL_External_Database;
        // Opening the list is what fills it from the server.
        box->showPopup();
        box->hidePopup();
        EXPECT_TRUE(TakeMessages().isEmpty());
        QStringList items;
        for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
        return items;
    }
    // The current database of a connection through the data source.
    static std::string DatabaseOfDataSource() { return ThroughDataSource("SELECT DATABASE()"); }
};

TEST_F(WizardDbTest, DatabaseListComesFromTheServerThroughTheDataSource) {
    Connect(QString::fromStdString(Db().User()), QString::fromStdString(Db().Password()));
    DropDownBox* box = F().ComboBox_MySQL_External_Database;
    // The typed text must stay while the list is filled.
    box->setEditText("typed");
    const QStringList items = OpenDatabaseList();
    EXPECT_TRUE(items.contains(QString::fromStdString(Db().Database()))) << items.join(',').toStdString();
    EXPECT_EQ(box->currentText(), "typed");
    // The connection used to fill the list is closed again afterwards.
    EXPECT_FALSE(F().Connection.IsOpen());

    // The data source names no database; written again with one, it does, and the
    // connections that follow see each change.
    const IniFile ini = IniFile::Parse(ReadFile(SystemOdbcIni()));
    // Filling the list wrote the data source "zabrn" into the system odbc.ini, with a password but
    // no database.
    EXPECT_EQ(ini.Find("zabrn", "DATABASE"), nullptr);
    EXPECT_NE(ini.Find("zabrn", "PWD"), nullptr);
    EXPECT_EQ(DatabaseOfDataSource(), "NULL");
    // Writing the source again with a database makes new connections use it, and writing it with
    // an empty name takes that database away again.
    CreateOdbcDataSource("zabrn", "127.0.0.1", Db().User(), Db().Password(), Db().Database(), std::to_string(Db().Port()));
    EXPECT_EQ(DatabaseOfDataSource(), Db().Database());
    CreateOdbcDataSource("zabrn", "127.0.0.1", Db().User(), Db().Password(), "", std::to_string(Db().Port()));
    EXPECT_EQ(DatabaseOfDataSource(), "NULL");
    EXPECT_NE(IniFile::Parse(ReadFile(SystemOdbcIni())).FindSection(Db().Dsn()), nullptr);  // other sources stay
}

// For an account that sees every database: the server's own are left out of the list, and
// one typed in is refused by Next before anything is written.
TEST_F(WizardDbTest, TheServersOwnDatabasesAreNeitherOfferedNorTaken) {
    // SHOW DATABASES lets the account list every database, the server's own among them.
    Db().ExecAsRoot("CREATE OR REPLACE USER 'wizall'@'127.0.0.1' IDENTIFIED BY 'allpw'; "
                    "GRANT SHOW DATABASES ON *.* TO 'wizall'@'127.0.0.1';");
    Connect("wizall", "allpw");
    DropDownBox* box = F().ComboBox_MySQL_External_Database;
    const QStringList items = OpenDatabaseList();
    EXPECT_TRUE(items.contains(QString::fromStdString(Db().Database()))) << items.join(',').toStdString();
    const char* const own[] = {"information_schema", "mysql", "performance_schema", "sys"};
    EXPECT_EQ(ThroughDataSource("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME IN "
                                "('information_schema', 'mysql', 'performance_schema', 'sys')"),
              "4");  // the account sees all four
    for (const char* name : own) EXPECT_FALSE(items.contains(name)) << name;

    // Typed in, in any letter case.
    const std::string written = ReadFile(SystemOdbcIni());
    for (const char* name : own) {
        // Each name is tried as given and in upper case, and the message repeats it as typed.
        for (const QString& typed : {QString(name), QString(name).toUpper()}) {
            box->setEditText(typed);
            EXPECT_EQ(Next(), "The database " + typed + " is the server's own: input or select another database!");
            EXPECT_EQ(F().Step, 4);
        }
    }
    // The file matches byte for byte what it held before the refusals, so Next refused every name
    // before writing the data source.
    EXPECT_EQ(ReadFile(SystemOdbcIni()), written);
    Db().ExecAsRoot("DROP USER 'wizall'@'127.0.0.1';");
}

TEST_F(WizardDbTest, AWrongPasswordIsShownAndLeavesTheListEmpty) {
    // Only the password is wrong, so the refusal comes from the server itself.
    Connect(QString::fromStdString(Db().User()), "wrong password");
    DropDownBox* box = F().ComboBox_MySQL_External_Database;
    box->showPopup();
    const QStringList messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1);
    // The message carries the server's own error text.
    EXPECT_TRUE(messages[0].contains("Access denied")) << messages[0].toStdString();
    EXPECT_EQ(box->count(), 0);
    // The data source was written before the connection failed, with the password as typed.
    const std::string* password = IniFile::Parse(ReadFile(SystemOdbcIni())).Find("zabrn", "PWD");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(*password, "wrong password");
}

// Against the server: every password that the data source accepts reaches the server
// through it exactly; the others are refused before anything is written, and the driver
// cannot be given them in a connection string either.
TEST_F(WizardDbTest, TheDataSourceCarriesEveryPasswordItAcceptsExactly) {
    // kept tells whether the data source accepts the password. 995 bytes is the longest it takes,
    // and 996 is refused.
    const struct {
        const char* name;
        std::string password;
        bool kept;
    } cases[] = {
        {"blanks at both ends", " pw ", false},
        {"a tab at the end", "pw\t", false},
        {"semicolon, equals sign, braces", "a;b=c{d}e", true},
        {"braced whole", "{x}", true},
        {"closing brace first", "}{ ;", true},
        {"comment signs and inner blanks", "#x ;y [z] %app%", true},
        {"quotes and backslashes", "\"q\" 'r' \\", true},
        {"UTF-8", "пароль", true},
        {"the longest line", std::string(995, 'a'), true},
        {"a byte too long", std::string(996, 'a'), false},
    };
    const std::string server = "127.0.0.1";
    const std::string port = std::to_string(Db().Port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user is made for both host names, with the password quoted as an SQL string literal.
        Db().ExecAsRoot("CREATE OR REPLACE USER 'wizpw'@'localhost' IDENTIFIED BY " + SqlString(c.password) +
                        "; CREATE OR REPLACE USER 'wizpw'@'127.0.0.1' IDENTIFIED BY " + SqlString(c.password) + ";");
        // OdbcIniCannotHold gives an empty text for a value the file can hold, and a reason
        // otherwise.
        EXPECT_EQ(OdbcIniCannotHold("PWD", c.password).empty(), c.kept);
        const std::string before = ReadFile(SystemOdbcIni());
        odbc::Connection connection;
        if (c.kept) {
            CreateOdbcDataSource("zabrn", server, "wizpw", c.password, "", port);
            // The collector's, console's and settings editor's connection strings.
            for (const char* text : {"DSN=zabrn", "Provider=MSDASQL.1;Persist Security Info=False;Data Source=zabrn"}) {
                ASSERT_NO_THROW(connection.Open(text)) << text;
                odbc::DataSet rows(connection);
                // CURRENT_USER() is user@host, so the LIKE gives 1 only when logged in as wizpw.
                rows.Open("SELECT CURRENT_USER() LIKE 'wizpw@%'");
                EXPECT_EQ(rows.Field(0).value_or(""), "1");
            }
        } else {
            // A refused password throws before the file is touched, and the file is compared byte
            // for byte.
            EXPECT_THROW(CreateOdbcDataSource("zabrn", server, "wizpw", c.password, "", port), std::runtime_error);
            EXPECT_EQ(ReadFile(SystemOdbcIni()), before);
        }
        // Passwords of 100 characters or more skip this part.
        if (c.password.size() < 100) {
            // The driver trims a braced value of a connection string as well.
            std::string braced;
            // Inside braces, a closing brace is written twice, as ODBC connection strings require;
            // "}{ ;" becomes "}}{ ;".
            for (const char ch : c.password) braced += ch == '}' ? std::string("}}") : std::string(1, ch);
            const std::string text = "DRIVER=MariaDB;SERVER=" + server + ";PORT=" + port + ";UID=wizpw;PWD={" + braced + "}";
            // The accepted passwords log in this way as well; the refused ones tried here, with
            // blanks or a tab at an end, fail.
            if (c.kept) {
                EXPECT_NO_THROW(connection.Open(text));
            } else {
                EXPECT_THROW(connection.Open(text), odbc::Error);
            }
        }
    }
    Db().ExecAsRoot("DROP USER 'wizpw'@'localhost', 'wizpw'@'127.0.0.1';");
}

TEST_F(WizardDbTest, APasswordTheDataSourceCannotKeepIsRefusedBeforeAnythingIsWritten) {
    Connect(QString::fromStdString(Db().User()), QString::fromStdString(Db().Password()));
    DropDownBox* box = F().ComboBox_MySQL_External_Database;
    box->showPopup();  // the data source written once, as it was before
    box->hidePopup();
    ASSERT_TRUE(TakeMessages().isEmpty());
    const std::string written = ReadFile(SystemOdbcIni());
    F().Edit_MySQL_External_ServerPassword->setText(QString::fromStdString(" " + Db().Password()));
    box->setEditText("typed");
    box->showPopup();
    EXPECT_EQ(TakeMessages(), QStringList{"The user password begins or ends with a blank: the ODBC data source "
                                          "cannot keep it exactly!"});
    EXPECT_EQ(box->count(), 0);
    EXPECT_EQ(box->currentText(), "typed");
    EXPECT_EQ(ReadFile(SystemOdbcIni()), written);
}

// The application's user as the built-in server's set-up makes it (every statement but
// root's password, which the test's server keeps), over the server's socket: its grant
// covers its database alone, whatever pattern characters the name holds.
TEST_F(WizardDbTest, TheGrantCoversItsOneDatabaseAlone) {
    const struct {
        const char* database;
        const char* other;  // a database that the name would match as a pattern
    } cases[] = {
        {"zab_db", "zabXdb"},
        {"z%", "zzz"},
        {"a\\_b", "a_b"},
    };
    const std::string socket = Db().OdbcSysIni() + "/mysqld.sock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        // The last statement sets root's password, so the value passed for it is never used.
        std::vector<std::string> statements = SecurityStatements("wizgrant", "grantpw", c.database, "unused");
        statements.pop_back();  // root's password
        for (const std::string& statement : statements) Db().ExecAsRoot(statement);
        odbc::Connection connection;
        // The grant is for wizgrant on localhost, so the login goes over the server's socket.
        connection.Open("DRIVER=MariaDB;SERVER=localhost;SOCKET=" + socket + ";UID=wizgrant;PWD=grantpw");
        // The other name, which the database name would match as a pattern, cannot be created,
        // while the database itself and a table in it can.
        EXPECT_THROW(odbc::Command(connection).Execute("CREATE DATABASE " + SqlName(c.other)), odbc::Error);
        EXPECT_NO_THROW(odbc::Command(connection).Execute("CREATE DATABASE " + SqlName(c.database)));
        EXPECT_NO_THROW(odbc::Command(connection).Execute("CREATE TABLE " + SqlName(c.database) + ".t (n INT)"));
        connection.Close();
        Db().ExecAsRoot("DROP USER 'wizgrant'@'localhost'; DROP DATABASE IF EXISTS " + SqlName(c.database) +
                        "; DROP DATABASE IF EXISTS " + SqlName(c.other) + ";");
    }
}

TEST_F(WizardDbTest, ScriptFailuresAreShownAndSkipped) {
    Db().Exec("DROP TABLE IF EXISTS wizard_script");
    odbc::Connection connection;
    std::vector<std::string> shown;
    // The statements run in order. A failing one is passed to the callback, and the rest still
    // run.
    ExecuteSqlScript(connection, Db().OdbcConnectionString(),
                     {"CREATE TABLE wizard_script (id INT);", "INSERT INTO no_such_table VALUES (1);",
                      "INSERT INTO wizard_script VALUES (3);"},
                     [&](const std::string& text) { shown.push_back(text); });
    ASSERT_EQ(shown.size(), 1u);
    // The report starts with the failing statement and a newline, and then names the missing
    // table.
    EXPECT_EQ(shown[0].rfind("INSERT INTO no_such_table VALUES (1);\n", 0), 0u) << shown[0];
    EXPECT_NE(shown[0].find("no_such_table"), std::string::npos);
    // Only the third statement's row is there, so the statement after the failure still ran.
    EXPECT_EQ(Db().Query("SELECT id FROM wizard_script"), (std::vector<std::vector<std::string>>{{"3"}}));
}

}  // namespace
}  // namespace zabrn::setup

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(zabrn::setup::TForm1::kTitle);
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", zabrn::setup::Units().Path().c_str(), 1);
    zabrn::test::TestMariaDb::Instance();  // before any other use of ODBC in this process
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
