// The setup wizard's window: one form whose pages are panels brought to the front one at a
// time. The page number Step says which page is current; Next checks the page and moves on,
// Back moves back without a check. Fields that need a valid value are coloured as they
// change (window colour while empty, ColorOK when accepted, ColorBad when refused), and the
// page check compares colours only.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "odbc/odbc.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStyle;

namespace zabrn::setup {

// A text of the window as the installation's routines take it.
inline std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// An editable drop-down box that fills its list each time the list opens.
class DropDownBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    // Runs before the list opens; a failure is passed to onFailure and the list stays shut.
    std::function<void()> onDropDown;
    std::function<void(const std::string&)> onFailure;
    void showPopup() override;
};

// A page that may not be left yet; what() tells the user what to enter.
class PageRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TForm1 : public QWidget {
public:
    static constexpr const char* kTitle = "Zabrin Initial Configurator";
    // The data source that the wizard writes and connects through.
    static constexpr const char* kDataSource = "zabrn";
    static constexpr const char* kConnectionString = "Provider=MSDASQL.1;Persist Security Info=False;Data Source=zabrn";

    // commandLine: the program's arguments, the program itself first; the first argument
    // after it, when it names a folder, is the application root.
    explicit TForm1(QStringList commandLine, QWidget* parent = nullptr);
    ~TForm1() override;

    // The page number: 0 welcome, 1 MySQL type, 2 built-in MySQL settings, 3 built-in MySQL
    // service, 4 external MySQL server, 5 web-interface type, 6 built-in web server,
    // 7 external web server, 8 summary, 9 installation run and finish page.
    unsigned char Step = 0;

    // The application root, ending in "/": every path of the wizard lies under it.
    std::string AppRoot;
    const QColor ColorOK{0x80, 0xFF, 0x80};
    const QColor ColorBad{0xFF, 0x80, 0x80};
    // The values of the installation run, set by the run and read by ApplyConfig.
    std::string DbName, DbHost, DbPass, DbPort, DbUser, HttpHost, WebRoot, HttpPort;
    // The configuration files that the run renders from templates, as full paths:
    // mysql/my.ini, apache/conf/httpd.conf, php/php.ini and zbwu/config.php under AppRoot.
    std::vector<std::string> ConfigFiles;

    // Handlers.
    void Button_BackClick();
    void Button_CancelClick();
    void Button_NextClick();
    void Button_Web_External_PathClick();
    // Throws PageRefused when the current page may not be left; on the finish page it
    // starts the configurator when asked to, closes the window and returns false.
    bool CheckNextStep();
    void FormShow();
    // Sets the buttons and the page for Step, with the page's set-up on entry; on Step 9 it
    // performs the installation run.
    void PrepareStep();
    // Makes the panel the current page: it and its holders to the front, the focus to it.
    void ShowPanel(QWidget* panel);
    // Writes Text as a new line of the log (Index <= 0 or past the last line), or appends
    // it to line Index after one blank (none when the line ends in one); returns the
    // line's index. The info label then shows Text, and pending window events are handled.
    int ExecLog(const QString& text, int index);
    // Renders the configuration file from its template in AppRoot + "default/". The
    // database server's settings (my.ini) are for their owner alone; the web interface's
    // (config.php, with the database password) also for the web server's group, which
    // runs them as PHP.
    void ApplyConfig(const std::string& fileName);

    // Colouring and choice handlers.
    void Edit_PortChange(QLineEdit* sender);
    void Edit_ServiceNameChange(QLineEdit* sender);
    void Edit_MySQL_BuiltIn_Settings_DatabaseNameChange();
    void Edit_MySQL_BuiltIn_Settings_UserNameChange();
    void Edit_MySQL_BuiltIn_Settings_PasswordChange(QLineEdit* sender);
    void RadioButton_MySQL_TypeClick();
    void RadioButton_Web_TypeClick();
    void ComboBox_MySQL_External_DatabaseDropDown();
    void ComboBox_Web_BuiltIn_HostDropDown();

    // The application's handler for a failure: an error box captioned with the title, which
    // does not stop the event loop.
    void ShowException(const std::string& text);
    // A plain message box captioned with the title, with one OK button; returns once the
    // user has closed it. Meanwhile the window takes no input.
    void ShowMessageAndWait(const std::string& text);

    // The field's colour: the window colour, ColorOK or ColorBad.
    static QColor FieldColor(const QWidget* field);
    // The log's lines.
    const QStringList& LogLines() const { return logLines_; }

    // Components, by the names that captions and tests use.
    QFrame *Panel_Buttons, *Bevel1;
    QPushButton *Button_Back, *Button_Next, *Button_Cancel;
    QFrame *Panel_Main, *Panel_White, *Panel_MainWork, *Panel_MainWorkTop, *Bevel2;
    QLabel *Image1, *Image2, *Label_Top1, *Label_Top2;

    QFrame* Panel_Welcome;
    QLabel *Label_Welcome1, *Label_Welcome2, *Label_Welcome3;

    QFrame* Panel_MySQL_Type;
    QRadioButton *RadioButton_MySQL_Type_BuiltIn, *RadioButton_MySQL_Type_External;
    QLabel *Label_MySQL_Type_BuiltIn, *Label_MySQL_Type_External;

    QFrame* Panel_MySQL_BuiltIn_Settings;
    QLabel *Label_MySQL_BuiltIn_Settings1, *Label_MySQL_BuiltIn_Settings2, *Label_MySQL_BuiltIn_Settings_Port,
        *Label_MySQL_BuiltIn_Settings_RootPassword, *Label_MySQL_BuiltIn_Settings_DatabaseName,
        *Label_MySQL_BuiltIn_Settings_UserName, *Label_MySQL_BuiltIn_Settings_UserPassword;
    QLineEdit *Edit_MySQL_BuiltIn_Settings_Port, *Edit_MySQL_BuiltIn_Settings_RootPassword1,
        *Edit_MySQL_BuiltIn_Settings_RootPassword2, *Edit_MySQL_BuiltIn_Settings_DatabaseName,
        *Edit_MySQL_BuiltIn_Settings_UserName, *Edit_MySQL_BuiltIn_Settings_UserPassword1,
        *Edit_MySQL_BuiltIn_Settings_UserPassword2;

    QFrame* Panel_MySQL_BuiltIn_Service;
    QLabel* Label_MySQL_BuiltIn_Service;
    QLineEdit* Edit_MySQL_BuiltIn_Service_ServiceName;

    QFrame* Panel_MySQL_External;
    QLabel *Label_MySQL_External, *Label_MySQL_External_ServerHost, *Label_MySQL_External_ServerPort,
        *Label_MySQL_External_ServerUsername, *Label_MySQL_External_ServerPassword, *Label2;
    QLineEdit *Edit_MySQL_External_ServerHost, *Edit_MySQL_External_ServerPort, *Edit_MySQL_External_ServerUsername,
        *Edit_MySQL_External_ServerPassword;
    DropDownBox* ComboBox_MySQL_External_Database;

    QFrame* Panel_Web_Type;
    QRadioButton *RadioButton_Web_Type_BuiltIn, *RadioButton_Web_Type_External;
    QLabel *Label_Web_Type_BuiltIn, *Label_Web_Type_External;

    QFrame* Panel_Web_BuiltIn;
    QLabel *Label_Web_BuiltIn_Settings, *Label_Web_BuiltIn_Port, *Label3, *Label_Web_BuiltIn_Service;
    DropDownBox* ComboBox_Web_BuiltIn_Host;
    QLineEdit *Edit_Web_BuiltIn_Port, *Edit_Web_BuiltIn_ServiceName;

    QFrame* Panel_Web_External;
    QLabel* Label_Web_External_Path;
    QLineEdit* Edit_Web_External_Path;
    QPushButton* Button_Web_External_Path;

    QFrame* Panel_Execute;
    QLabel *Label_Execute, *Label_Execute_Info;
    QPlainTextEdit* Memo_Execute;
    QProgressBar* ProgressBar_Execute;

    QFrame* Panel_Finish;
    QLabel *Label_Finish1, *Label_Finish2;
    QCheckBox* CheckBox_Finish_StartConfig;
    // Shown only after a run in which steps failed: those steps, with what they said.
    QLabel* Label_Finish_Failed;
    QPlainTextEdit* Memo_Finish_Failed;

    // The database of the drop-down list and of the installation run.
    odbc::Connection Connection;
    odbc::DataSet DataSet{Connection};

protected:
    void showEvent(QShowEvent* event) override;
    // The window stays while the installation runs: a run cut off in the middle would
    // leave a half-made installation behind without a word.
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildComponents();
    void FormCreate();
    void SetAppRoot(std::string root);
    // The installation run of Step 9: a failing step ends it with the message
    // "An error happened:", two line breaks and the cause, and all three buttons disabled.
    void RunInstallation();
    void InstallationSteps();
    // The summary page's lines.
    void WriteSummary();
    void SetFieldColor(QWidget* field, const QColor& color);
    // The colour of a non-empty field by its condition, the window colour when it is empty.
    void ColorField(QLineEdit* field, bool accepted);
    // Sets the built-in radio's enabled state; selects a default when neither is selected.
    void SetUpChoice(QRadioButton* builtIn, QRadioButton* external, bool builtInAvailable);
    bool shown_ = false;
    bool running_ = false;
    QStringList commandLine_;
    QStringList logLines_;
    QStyle* passwordStyle_ = nullptr;
};

}  // namespace zabrn::setup
