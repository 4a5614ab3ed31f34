// The wizard's window, its pages and the moves between them.
#include "wizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include <filesystem>

#include "apppath/apppath.h"
#include "ini.h"
#include "langini.h"
#include "routines.h"

namespace zabrn::setup {
namespace {

// Pixel sizes of the fixed window: it is kWidth wide and kMainHeight + kButtonsHeight tall (337 +
// 48 = 385). The work pages start under a 58-pixel header, and the white pages leave 503 - 164 =
// 339 pixels beside the picture strip.
constexpr int kWidth = 503, kButtonsHeight = 48, kMainHeight = 337, kHeaderHeight = 58, kStripWidth = 164;

// Pages are stacked at the same place and one is shown by raising it. Each panel therefore fills
// its own background, so it hides the panels under it, and click focus lets a click on the page's
// empty area take the focus.
QFrame* Panel(QWidget* parent, const char* name, const QRect& geometry) {
    auto* panel = Named(new QFrame(parent), name);
    panel->setGeometry(geometry);
    panel->setAutoFillBackground(true);
    panel->setFocusPolicy(Qt::ClickFocus);
    return panel;
}

// A 2-pixel sunken horizontal rule, used as the bevel above the buttons and under the header.
QFrame* Line(QWidget* parent, const char* name, const QRect& geometry) {
    auto* line = Named(new QFrame(parent), name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(geometry);
    return line;
}

QLabel* Label(QWidget* parent, const char* name, const QString& text) {
    return Named(new QLabel(text, parent), name);
}

QLineEdit* Edit(QWidget* parent, const char* name) { return Named(new QLineEdit(parent), name); }

// Only the window colour changes; with the background fill that Panel turns on, the whole panel
// paints white.
void SetWhite(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    widget->setPalette(palette);
}

// The picture strip of the welcome and finish pages, and the small picture of the header.
QPixmap Picture(QSize size, bool strip) {
    // The gradient covers the whole pixmap, so none of its uninitialised contents show.
    QPixmap picture(size);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(0x1c, 0x4e, 0x8a));
    gradient.setColorAt(1, QColor(0x4f, 0xa3, 0xd9));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(strip ? 20 : 14);
    painter.setFont(font);
    // The strip's text is centred in its upper half: for the 164 x 337 strip the rectangle loses
    // 168 rows at the bottom, so the name sits around row 84. The 46 x 46 header picture centres
    // its letter in the whole square.
    painter.drawText(picture.rect().adjusted(0, 0, 0, strip ? -size.height() / 2 : 0), Qt::AlignCenter,
                     strip ? "Zabrin" : "Z");
    return picture;
}

// Password edits show one "*" for each character.
class StarPasswordStyle : public QProxyStyle {
public:
    // Only the password character changes; every other hint goes to the proxied style, which is
    // the application's style when none was given.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// One star per character, so the summary shows a password's length but none of its characters:
// "abc" gives "***".
QString Masked(const QString& password) { return QString(password.size(), '*'); }

// False for a path that is missing or that names a file.
bool IsFolder(const std::string& path) { return QFileInfo(QString::fromStdString(path)).isDir(); }

// The first port from base up that a listener can take on every address; 0 when none is.
int FirstFreePort(int base) {
    // Ports are tried one by one upward: for a base of 3306, a taken 3306 and a free 3307 give
    // 3307. The result is 0 only when every port up to 65535 is taken, and callers then leave
    // their field empty.
    for (int port = base; port <= 65535; ++port)
        if (IsPortFree(port, "0.0.0.0")) return port;
    return 0;
}

// The base name, else the base name with " #1", " #2", ...: the first that no service has.
QString FirstFreeServiceName(const QString& base) {
    // The loop has no bound and ends only when it finds a free name: with "X" and "X #1" taken, "X
    // #2" is returned.
    if (IsServiceNameFree(Utf8(base))) return base;
    for (int n = 1;; ++n) {
        const QString candidate = base + " #" + QString::number(n);
        if (IsServiceNameFree(Utf8(candidate))) return candidate;
    }
}

}  // namespace

// The list is filled just before it opens. When filling throws a standard exception, the popup
// stays shut and the message goes to onFailure instead of into the event loop.
void DropDownBox::showPopup() {
    if (onDropDown) {
        try {
            onDropDown();
        } catch (const std::exception& e) {
            if (onFailure) onFailure(e.what());
            return;
        }
    }
    QComboBox::showPopup();
}

// The command line is kept for FormShow, which reads its second item. The window gets a fixed size
// and is centred on the primary screen's free area when there is a screen.
TForm1::TForm1(QStringList commandLine, QWidget* parent) : QWidget(parent), commandLine_(std::move(commandLine)) {
    setObjectName("Form1");
    setWindowTitle(kTitle);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);
    setFixedSize(kWidth, kMainHeight + kButtonsHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    BuildComponents();
    // FormCreate gives AppRoot a first value from the executable's folder; FormShow sets it again
    // when the window is first shown.
    FormCreate();
}

// The widgets are children of the form, and Qt deletes them with it.
TForm1::~TForm1() = default;

void TForm1::BuildComponents() {
    // The style is parented to the form so that it is deleted with it, since a widget given a
    // style by setStyle does not take ownership of it.
    passwordStyle_ = new StarPasswordStyle;
    passwordStyle_->setParent(this);

    // The buttons' strip lies under the page area, from y = 337 to the bottom of the window.
    Panel_Buttons = Panel(this, "Panel_Buttons", QRect(0, kMainHeight, kWidth, kButtonsHeight));
    Bevel1 = Line(Panel_Buttons, "Bevel1", QRect(0, 0, kWidth, 2));
    Button_Back = Named(new QPushButton("< Back", Panel_Buttons), "Button_Back");
    Button_Next = Named(new QPushButton("Next >", Panel_Buttons), "Button_Next");
    Button_Cancel = Named(new QPushButton("Cancel", Panel_Buttons), "Button_Cancel");
    // Back and Next touch (245 + 75 = 320), Cancel stands 16 pixels after Next, and 17 pixels are
    // left at the right edge (411 + 75 = 486 of 503).
    Button_Back->setGeometry(kWidth - 258, 12, 75, 25);
    Button_Next->setGeometry(kWidth - 183, 12, 75, 25);
    Button_Cancel->setGeometry(kWidth - 92, 12, 75, 25);
    // Next is the default button; keyPressEvent also sends Enter to it when no button has the
    // focus.
    Button_Next->setDefault(true);
    connect(Button_Back, &QPushButton::clicked, this, [this] { Button_BackClick(); });
    connect(Button_Next, &QPushButton::clicked, this, [this] { Button_NextClick(); });
    connect(Button_Cancel, &QPushButton::clicked, this, [this] { Button_CancelClick(); });

    // The page area. Panel_White and Panel_MainWork both fill it, and ShowPanel raises the one
    // that holds the wanted page.
    Panel_Main = Panel(this, "Panel_Main", QRect(0, 0, kWidth, kMainHeight));
    const QRect fill(0, 0, kWidth, kMainHeight);

    // The white pages: welcome and finish, beside the picture strip.
    Panel_White = Panel(Panel_Main, "Panel_White", fill);
    SetWhite(Panel_White);
    Image1 = Label(Panel_White, "Image1", {});
    // The geometry is set before the picture is made, because the picture takes the label's size.
    Image1->setGeometry(0, 0, kStripWidth, kMainHeight);
    Image1->setPixmap(Picture(Image1->size(), true));
    const QRect whitePage(kStripWidth, 0, kWidth - kStripWidth, kMainHeight);
    // Titles of the white pages: 12-point bold, wrapped within the 339-pixel page.
    const auto bigBold = [](QLabel* label) {
        QFont f = label->font();
        f.setPointSize(12);
        f.setBold(true);
        label->setFont(f);
        label->setWordWrap(true);
        return label;
    };

    Panel_Welcome = Panel(Panel_White, "Panel_Welcome", whitePage);
    SetWhite(Panel_Welcome);
    {
        // The title, a 16-pixel gap, the text, then a stretch that pushes the closing line to the
        // page's bottom.
        auto* layout = new QVBoxLayout(Panel_Welcome);
        layout->setContentsMargins(16, 16, 16, 16);
        Label_Welcome1 = bigBold(Label(Panel_Welcome, "Label_Welcome1", "Welcome to Zabrin Initial Configurator"));
        Label_Welcome2 = Label(Panel_Welcome, "Label_Welcome2", "This will help you start up your Zabrin software.");
        Label_Welcome3 = Label(Panel_Welcome, "Label_Welcome3", "Click Next to continue, or Cancel to exit.");
        Label_Welcome2->setWordWrap(true);
        layout->addWidget(Label_Welcome1);
        layout->addSpacing(16);
        layout->addWidget(Label_Welcome2);
        layout->addStretch();
        layout->addWidget(Label_Welcome3);
    }

    Panel_Finish = Panel(Panel_White, "Panel_Finish", whitePage);
    SetWhite(Panel_Finish);
    {
        auto* layout = new QVBoxLayout(Panel_Finish);
        layout->setContentsMargins(16, 16, 16, 16);
        Label_Finish1 = bigBold(Label(Panel_Finish, "Label_Finish1", "All is done"));
        Label_Finish2 = Label(Panel_Finish, "Label_Finish2", "Click Finish to exit application.");
        CheckBox_Finish_StartConfig = Named(new QCheckBox("Configure Zabrin now", Panel_Finish), "CheckBox_Finish_StartConfig");
        CheckBox_Finish_StartConfig->setChecked(true);
        Label_Finish_Failed = Label(Panel_Finish, "Label_Finish_Failed", "These steps failed; the run went on past them:");
        Label_Finish_Failed->setWordWrap(true);
        Memo_Finish_Failed = Named(new QPlainTextEdit(Panel_Finish), "Memo_Finish_Failed");
        Memo_Finish_Failed->setReadOnly(true);
        // Both stay hidden until InstallationSteps shows them after a run in which some step
        // failed.
        Label_Finish_Failed->hide();
        Memo_Finish_Failed->hide();
        layout->addWidget(Label_Finish1);
        layout->addSpacing(16);
        layout->addWidget(Label_Finish_Failed);
        // The failure list takes whatever height the other rows leave.
        layout->addWidget(Memo_Finish_Failed, 1);
        layout->addWidget(Label_Finish2);
        layout->addWidget(CheckBox_Finish_StartConfig);
        layout->addStretch();
    }

    // The work pages, under the header.
    Panel_MainWork = Panel(Panel_Main, "Panel_MainWork", fill);
    // The header above every work page holds two caption lines, which PrepareStep sets, and the
    // small picture at the right.
    Panel_MainWorkTop = Panel(Panel_MainWork, "Panel_MainWorkTop", QRect(0, 0, kWidth, kHeaderHeight));
    SetWhite(Panel_MainWorkTop);
    Label_Top1 = Label(Panel_MainWorkTop, "Label_Top1", {});
    QFont bold = Label_Top1->font();
    bold.setBold(true);
    Label_Top1->setFont(bold);
    Label_Top1->setGeometry(16, 10, 400, 16);
    Label_Top2 = Label(Panel_MainWorkTop, "Label_Top2", {});
    Label_Top2->setGeometry(32, 30, 380, 16);
    Image2 = Label(Panel_MainWorkTop, "Image2", {});
    // The header picture sits 10 pixels from the right edge (447 + 46 = 493) and 6 pixels from the
    // top of the 58-pixel header.
    Image2->setGeometry(kWidth - 56, 6, 46, 46);
    Image2->setPixmap(Picture(Image2->size(), false));
    Bevel2 = Line(Panel_MainWorkTop, "Bevel2", QRect(0, kHeaderHeight - 2, kWidth, 2));

    // Work pages fill the 337 - 58 = 279 pixels under the header.
    const QRect workPage(0, kHeaderHeight, kWidth, kMainHeight - kHeaderHeight);
    // Each work page gets a grid layout when created. The grid lambda below gets it back by a
    // cast, which holds only for panels made by this lambda.
    const auto page = [&](const char* name) {
        QFrame* p = Panel(Panel_MainWork, name, workPage);
        auto* grid = new QGridLayout(p);
        grid->setContentsMargins(40, 16, 40, 16);
        return p;
    };
    const auto grid = [](QFrame* p) { return static_cast<QGridLayout*>(p->layout()); };
    const auto description = [](QLabel* label) {
        label->setIndent(20);
        label->setWordWrap(true);
        return label;
    };
    // Password mode hides the text, and the style makes the hidden characters stars.
    const auto password = [this](QLineEdit* edit) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyle(passwordStyle_);
        return edit;
    };

    // A choice page: two radios, each with its description under it, both bound to the handler.
    struct Option {
        // The members are references so that choicePage assigns the new widgets to the form's own
        // members.
        QRadioButton*& radio;
        const char *radioName, *text;
        QLabel*& label;
        const char *labelName, *descriptionText;
    };
    // On each choice page the rows come out as: built-in radio 0, its description 1, a 16-pixel
    // gap 2, external radio 3, its description 4, and a stretch row 5 that keeps them at the top.
    const auto choicePage = [&](QFrame* p, Option builtIn, Option external, void (TForm1::*handler)()) {
        int row = 0;
        for (Option* o : {&builtIn, &external}) {
            o->radio = Named(new QRadioButton(o->text, p), o->radioName);
            o->label = description(Label(p, o->labelName, o->descriptionText));
            if (row > 0) grid(p)->setRowMinimumHeight(row++, 16);
            grid(p)->addWidget(o->radio, row++, 0);
            grid(p)->addWidget(o->label, row++, 0);
            // The two radios share a parent and so exclude each other. A change of choice emits
            // toggled for both, so the handler runs twice: once for the unchecked radio and once
            // for the checked one.
            connect(o->radio, &QRadioButton::toggled, this, [this, handler] { (this->*handler)(); });
        }
        grid(p)->setRowStretch(row, 1);
    };

    Panel_MySQL_Type = page("Panel_MySQL_Type");
    // The descriptions given here stay unless lang.ini's labels replace them in FormShow.
    choicePage(Panel_MySQL_Type,
               {RadioButton_MySQL_Type_BuiltIn, "RadioButton_MySQL_Type_BuiltIn", "Use built-in MySQL server",
                Label_MySQL_Type_BuiltIn, "Label_MySQL_Type_BuiltIn",
                "MySQL 5.1.39 will be configured and installed as Windows service"},
               {RadioButton_MySQL_Type_External, "RadioButton_MySQL_Type_External", "Use external MySQL server",
                Label_MySQL_Type_External, "Label_MySQL_Type_External", "Specify connection parameters"},
               &TForm1::RadioButton_MySQL_TypeClick);

    Panel_MySQL_BuiltIn_Settings = page("Panel_MySQL_BuiltIn_Settings");
    {
        QFrame* p = Panel_MySQL_BuiltIn_Settings;
        QGridLayout* g = grid(p);
        // Three columns: the label, the first edit and, for the passwords, a second edit beside
        // it. Row 3 is a 10-pixel gap between the server part and the database part.
        g->setVerticalSpacing(4);
        Label_MySQL_BuiltIn_Settings1 = Label(p, "Label_MySQL_BuiltIn_Settings1", "Specify settings of MySQL database server");
        Label_MySQL_BuiltIn_Settings_Port = Label(p, "Label_MySQL_BuiltIn_Settings_Port", "Listen port");
        Edit_MySQL_BuiltIn_Settings_Port = Edit(p, "Edit_MySQL_BuiltIn_Settings_Port");
        Label_MySQL_BuiltIn_Settings_RootPassword = Label(p, "Label_MySQL_BuiltIn_Settings_RootPassword", "Root password");
        Edit_MySQL_BuiltIn_Settings_RootPassword1 = password(Edit(p, "Edit_MySQL_BuiltIn_Settings_RootPassword1"));
        Edit_MySQL_BuiltIn_Settings_RootPassword2 = password(Edit(p, "Edit_MySQL_BuiltIn_Settings_RootPassword2"));
        Label_MySQL_BuiltIn_Settings2 = Label(p, "Label_MySQL_BuiltIn_Settings2", "Zabrin database and access parameters");
        Label_MySQL_BuiltIn_Settings_DatabaseName = Label(p, "Label_MySQL_BuiltIn_Settings_DatabaseName", "Database name");
        Edit_MySQL_BuiltIn_Settings_DatabaseName = Edit(p, "Edit_MySQL_BuiltIn_Settings_DatabaseName");
        Label_MySQL_BuiltIn_Settings_UserName = Label(p, "Label_MySQL_BuiltIn_Settings_UserName", "User name");
        Edit_MySQL_BuiltIn_Settings_UserName = Edit(p, "Edit_MySQL_BuiltIn_Settings_UserName");
        Label_MySQL_BuiltIn_Settings_UserPassword = Label(p, "Label_MySQL_BuiltIn_Settings_UserPassword", "Password");
        Edit_MySQL_BuiltIn_Settings_UserPassword1 = password(Edit(p, "Edit_MySQL_BuiltIn_Settings_UserPassword1"));
        Edit_MySQL_BuiltIn_Settings_UserPassword2 = password(Edit(p, "Edit_MySQL_BuiltIn_Settings_UserPassword2"));
        g->addWidget(Label_MySQL_BuiltIn_Settings1, 0, 0, 1, 3);
        g->addWidget(Label_MySQL_BuiltIn_Settings_Port, 1, 0);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_Port, 1, 1);
        g->addWidget(Label_MySQL_BuiltIn_Settings_RootPassword, 2, 0);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_RootPassword1, 2, 1);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_RootPassword2, 2, 2);
        g->setRowMinimumHeight(3, 10);
        g->addWidget(Label_MySQL_BuiltIn_Settings2, 4, 0, 1, 3);
        g->addWidget(Label_MySQL_BuiltIn_Settings_DatabaseName, 5, 0);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_DatabaseName, 5, 1);
        g->addWidget(Label_MySQL_BuiltIn_Settings_UserName, 6, 0);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_UserName, 6, 1);
        g->addWidget(Label_MySQL_BuiltIn_Settings_UserPassword, 7, 0);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_UserPassword1, 7, 1);
        g->addWidget(Edit_MySQL_BuiltIn_Settings_UserPassword2, 7, 2);
        g->setRowStretch(8, 1);
        // Tab moves row by row, through both password edits of a row before going to the next row.
        setTabOrder(Edit_MySQL_BuiltIn_Settings_Port, Edit_MySQL_BuiltIn_Settings_RootPassword1);
        setTabOrder(Edit_MySQL_BuiltIn_Settings_RootPassword1, Edit_MySQL_BuiltIn_Settings_RootPassword2);
        setTabOrder(Edit_MySQL_BuiltIn_Settings_RootPassword2, Edit_MySQL_BuiltIn_Settings_DatabaseName);
        setTabOrder(Edit_MySQL_BuiltIn_Settings_DatabaseName, Edit_MySQL_BuiltIn_Settings_UserName);
        setTabOrder(Edit_MySQL_BuiltIn_Settings_UserName, Edit_MySQL_BuiltIn_Settings_UserPassword1);
        setTabOrder(Edit_MySQL_BuiltIn_Settings_UserPassword1, Edit_MySQL_BuiltIn_Settings_UserPassword2);
    }

    Panel_MySQL_BuiltIn_Service = page("Panel_MySQL_BuiltIn_Service");
    Label_MySQL_BuiltIn_Service = Label(Panel_MySQL_BuiltIn_Service, "Label_MySQL_BuiltIn_Service", "Specify MySQL database service name");
    Edit_MySQL_BuiltIn_Service_ServiceName = Edit(Panel_MySQL_BuiltIn_Service, "Edit_MySQL_BuiltIn_Service_ServiceName");
    grid(Panel_MySQL_BuiltIn_Service)->addWidget(Label_MySQL_BuiltIn_Service, 0, 0);
    grid(Panel_MySQL_BuiltIn_Service)->addWidget(Edit_MySQL_BuiltIn_Service_ServiceName, 1, 0);
    grid(Panel_MySQL_BuiltIn_Service)->setRowStretch(2, 1);

    Panel_MySQL_External = page("Panel_MySQL_External");
    {
        QFrame* p = Panel_MySQL_External;
        QGridLayout* g = grid(p);
        Label_MySQL_External = Label(p, "Label_MySQL_External", "Specify settings of MySQL database server");
        Label_MySQL_External_ServerHost = Label(p, "Label_MySQL_External_ServerHost", "Server host");
        Edit_MySQL_External_ServerHost = Edit(p, "Edit_MySQL_External_ServerHost");
        Label_MySQL_External_ServerPort = Label(p, "Label_MySQL_External_ServerPort", "Server port");
        Edit_MySQL_External_ServerPort = Edit(p, "Edit_MySQL_External_ServerPort");
        Label_MySQL_External_ServerUsername = Label(p, "Label_MySQL_External_ServerUsername", "Username");
        Edit_MySQL_External_ServerUsername = Edit(p, "Edit_MySQL_External_ServerUsername");
        Label_MySQL_External_ServerPassword = Label(p, "Label_MySQL_External_ServerPassword", "Password");
        Edit_MySQL_External_ServerPassword = password(Edit(p, "Edit_MySQL_External_ServerPassword"));
        Label2 = Label(p, "Label2", "Database");
        ComboBox_MySQL_External_Database = Named(new DropDownBox(p), "ComboBox_MySQL_External_Database");
        // Editable so that a name not in the list can be typed; NoInsert keeps typed text out of
        // the list.
        ComboBox_MySQL_External_Database->setEditable(true);
        ComboBox_MySQL_External_Database->setInsertPolicy(QComboBox::NoInsert);
        g->addWidget(Label_MySQL_External, 0, 0, 1, 2);
        // Rows 1 to 5 follow this order, and the loop chains the tab order through the fields in
        // the same order.
        const std::pair<QLabel*, QWidget*> rows[] = {
            {Label_MySQL_External_ServerHost, Edit_MySQL_External_ServerHost},
            {Label_MySQL_External_ServerPort, Edit_MySQL_External_ServerPort},
            {Label_MySQL_External_ServerUsername, Edit_MySQL_External_ServerUsername},
            {Label_MySQL_External_ServerPassword, Edit_MySQL_External_ServerPassword},
            {Label2, ComboBox_MySQL_External_Database},
        };
        int row = 1;
        QWidget* previous = nullptr;
        for (const auto& [label, field] : rows) {
            g->addWidget(label, row, 0);
            g->addWidget(field, row++, 1);
            if (previous != nullptr) setTabOrder(previous, field);
            previous = field;
        }
        // The stretch row under the last field keeps the rows at the top.
        g->setRowStretch(row, 1);
    }

    Panel_Web_Type = page("Panel_Web_Type");
    choicePage(Panel_Web_Type,
               {RadioButton_Web_Type_BuiltIn, "RadioButton_Web_Type_BuiltIn", "Use built-in Web server",
                Label_Web_Type_BuiltIn, "Label_Web_Type_BuiltIn",
                "Apache 2.2.9/PHP 5.2 will be configured and installed as Windows service"},
               {RadioButton_Web_Type_External, "RadioButton_Web_Type_External", "Use external Web server",
                Label_Web_Type_External, "Label_Web_Type_External", "Specify connection parameters"},
               &TForm1::RadioButton_Web_TypeClick);

    Panel_Web_BuiltIn = page("Panel_Web_BuiltIn");
    {
        QFrame* p = Panel_Web_BuiltIn;
        QGridLayout* g = grid(p);
        Label_Web_BuiltIn_Settings = Label(p, "Label_Web_BuiltIn_Settings", "Specify settings of Web Interface server");
        Label_Web_BuiltIn_Port = Label(p, "Label_Web_BuiltIn_Port", "Listen address");
        ComboBox_Web_BuiltIn_Host = Named(new DropDownBox(p), "ComboBox_Web_BuiltIn_Host");
        // Editable as well, so an address not in the list can be typed.
        ComboBox_Web_BuiltIn_Host->setEditable(true);
        ComboBox_Web_BuiltIn_Host->setInsertPolicy(QComboBox::NoInsert);
        Label3 = Label(p, "Label3", "Listen port");
        Edit_Web_BuiltIn_Port = Edit(p, "Edit_Web_BuiltIn_Port");
        Label_Web_BuiltIn_Service = Label(p, "Label_Web_BuiltIn_Service", "Specify Web Interface service name");
        Edit_Web_BuiltIn_ServiceName = Edit(p, "Edit_Web_BuiltIn_ServiceName");
        g->addWidget(Label_Web_BuiltIn_Settings, 0, 0, 1, 2);
        g->addWidget(Label_Web_BuiltIn_Port, 1, 0);
        g->addWidget(ComboBox_Web_BuiltIn_Host, 1, 1);
        g->addWidget(Label3, 2, 0);
        g->addWidget(Edit_Web_BuiltIn_Port, 2, 1);
        g->setRowMinimumHeight(3, 10);
        g->addWidget(Label_Web_BuiltIn_Service, 4, 0, 1, 2);
        g->addWidget(Edit_Web_BuiltIn_ServiceName, 5, 0, 1, 2);
        g->setRowStretch(6, 1);
        setTabOrder(ComboBox_Web_BuiltIn_Host, Edit_Web_BuiltIn_Port);
        setTabOrder(Edit_Web_BuiltIn_Port, Edit_Web_BuiltIn_ServiceName);
    }

    // The document root may be typed or picked with Browse.
    Panel_Web_External = page("Panel_Web_External");
    Label_Web_External_Path = Label(Panel_Web_External, "Label_Web_External_Path", "Select web server document root");
    Edit_Web_External_Path = Edit(Panel_Web_External, "Edit_Web_External_Path");
    Button_Web_External_Path = Named(new QPushButton("Browse...", Panel_Web_External), "Button_Web_External_Path");
    grid(Panel_Web_External)->addWidget(Label_Web_External_Path, 0, 0, 1, 2);
    grid(Panel_Web_External)->addWidget(Edit_Web_External_Path, 1, 0);
    grid(Panel_Web_External)->addWidget(Button_Web_External_Path, 1, 1);
    grid(Panel_Web_External)->setRowStretch(2, 1);
    connect(Button_Web_External_Path, &QPushButton::clicked, this, [this] { Button_Web_External_PathClick(); });

    Panel_Execute = page("Panel_Execute");
    {
        QFrame* p = Panel_Execute;
        QGridLayout* g = grid(p);
        // Narrower margins than the other pages leave the log more room.
        g->setContentsMargins(16, 8, 16, 8);
        Label_Execute = Label(p, "Label_Execute", "All is ready to create configuration");
        Memo_Execute = Named(new QPlainTextEdit(p), "Memo_Execute");
        Memo_Execute->setReadOnly(true);
        Memo_Execute->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QPalette memoPalette = Memo_Execute->palette();
        // The read-only log takes the page's background colour instead of the usual edit colour.
        memoPalette.setColor(QPalette::Base, p->palette().color(QPalette::Window));
        Memo_Execute->setPalette(memoPalette);
        Label_Execute_Info = Label(p, "Label_Execute_Info", "Click Execute to start");
        // A fixed width (503 - 32 = 471) keeps a long status text from widening the grid.
        Label_Execute_Info->setFixedWidth(kWidth - 32);
        ProgressBar_Execute = Named(new QProgressBar(p), "ProgressBar_Execute");
        ProgressBar_Execute->setTextVisible(false);
        ProgressBar_Execute->setValue(0);
        g->addWidget(Label_Execute, 0, 0);
        g->addWidget(Memo_Execute, 1, 0);
        g->addWidget(Label_Execute_Info, 2, 0);
        g->addWidget(ProgressBar_Execute, 3, 0);
    }

    // Colouring as the text changes, whoever changes it.
    for (QLineEdit* port : {Edit_MySQL_BuiltIn_Settings_Port, Edit_Web_BuiltIn_Port})
        connect(port, &QLineEdit::textChanged, this, [this, port] { Edit_PortChange(port); });
    for (QLineEdit* name : {Edit_MySQL_BuiltIn_Service_ServiceName, Edit_Web_BuiltIn_ServiceName})
        connect(name, &QLineEdit::textChanged, this, [this, name] { Edit_ServiceNameChange(name); });
    // One handler serves all four password edits, and each edit passes itself.
    for (QLineEdit* pass : {Edit_MySQL_BuiltIn_Settings_RootPassword1, Edit_MySQL_BuiltIn_Settings_RootPassword2,
                            Edit_MySQL_BuiltIn_Settings_UserPassword1, Edit_MySQL_BuiltIn_Settings_UserPassword2})
        connect(pass, &QLineEdit::textChanged, this, [this, pass] { Edit_MySQL_BuiltIn_Settings_PasswordChange(pass); });
    connect(Edit_MySQL_BuiltIn_Settings_DatabaseName, &QLineEdit::textChanged, this,
            [this] { Edit_MySQL_BuiltIn_Settings_DatabaseNameChange(); });
    connect(Edit_MySQL_BuiltIn_Settings_UserName, &QLineEdit::textChanged, this,
            [this] { Edit_MySQL_BuiltIn_Settings_UserNameChange(); });
    // The lists are filled when opened, not here: these handlers run from DropDownBox::showPopup.
    ComboBox_MySQL_External_Database->onDropDown = [this] { ComboBox_MySQL_External_DatabaseDropDown(); };
    ComboBox_Web_BuiltIn_Host->onDropDown = [this] { ComboBox_Web_BuiltIn_HostDropDown(); };
    // A failure while filling a list is shown in a box that does not block.
    for (DropDownBox* box : {ComboBox_MySQL_External_Database, ComboBox_Web_BuiltIn_Host})
        box->onFailure = [this](const std::string& text) { ShowException(text); };
}

void TForm1::FormCreate() { SetAppRoot(ExecutableDir().string()); }

void TForm1::SetAppRoot(std::string root) {
    // Paths are joined to the root as texts, so it ends in "/".
    if (!root.ends_with('/')) root += '/';
    AppRoot = std::move(root);
    // The order matters. The run reads the built-in server's client socket from ConfigFiles[0], so
    // my.ini must stay first. ApplyConfig gives my.ini and config.php their own modes by file
    // name.
    ConfigFiles = {AppRoot + "mysql/my.ini", AppRoot + "apache/conf/httpd.conf", AppRoot + "php/php.ini",
                   AppRoot + "zbwu/config.php"};
}

// FormShow runs on the first show only, so a later show, after minimising say, resets neither the
// step nor the root.
void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shown_) {
        shown_ = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    // A folder named from the current one is made absolute: the programs that the run
    // starts work in folders of their own, and the rendered files name paths under it.
    if (commandLine_.size() >= 2 && QFileInfo(commandLine_[1]).isDir())
        SetAppRoot(std::filesystem::absolute(Utf8(commandLine_[1])).lexically_normal().string());
    else
        SetAppRoot(ExecutableDir().string());
    // The labels' texts that the installation's lang.ini sets (section [zabrn_init_cfg]),
    // such as the descriptions of the built-in servers. A file that cannot be read is told,
    // and the wizard's own texts stay.
    try {
        ApplyCaptions(*this, IniFile::Load(AppRoot + "lang.ini"), "zabrn_init_cfg", {CaptionKind::Label});
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
    // The wizard starts at step 0, the welcome page, only once the root is known, because later
    // pages test folders under it.
    Step = 0;
    PrepareStep();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    // Enter presses the focused button, else Next; Esc presses Cancel.
    QPushButton* target = nullptr;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        target = qobject_cast<QPushButton*>(focusWidget());
        if (target == nullptr) target = Button_Next;
    } else if (event->key() == Qt::Key_Escape) {
        target = Button_Cancel;
    }
    // Other keys keep their default handling.
    if (target == nullptr) return QWidget::keyPressEvent(event);
    // A disabled target takes no click, so Enter and Esc do nothing while their buttons are off,
    // as during the run.
    if (target->isEnabled()) target->click();
}

void TForm1::ShowPanel(QWidget* panel) {
    // Raising each ancestor up to the form brings the page's whole chain to the top. For
    // Panel_Finish, it is raised within Panel_White, then Panel_White over Panel_MainWork, then
    // Panel_Main.
    for (QWidget* w = panel; w != nullptr && w != this; w = w->parentWidget()) w->raise();
    activateWindow();  // the window to the top as well
    panel->setFocus();
}

void TForm1::PrepareStep() {
    // Steps: 0 welcome, 1 database kind, 2 and 3 built-in server settings and service, 4 external
    // server, 5 web kind, 6 built-in web server, 7 external document root, 8 summary, 9 the run.
    // Back is off on the first and last steps, Cancel on the last.
    Button_Next->setText(Step == 8 ? "Execute" : Step == 9 ? "Finish" : "Next >");
    Button_Back->setEnabled(Step != 0 && Step != 9);
    Button_Cancel->setEnabled(Step != 9);

    const auto header = [this](QWidget* panel, const char* top1, const char* top2) {
        ShowPanel(panel);
        Label_Top1->setText(top1);
        Label_Top2->setText(top2);
    };
    // Only an empty field is filled, so values typed earlier survive moving back and forth.
    const auto setDefault = [](QLineEdit* field, const QString& value) {
        if (field->text().isEmpty()) field->setText(value);
    };
    switch (Step) {
    case 0:
        ShowPanel(Panel_Welcome);
        break;
    case 1:
        header(Panel_MySQL_Type, "MySQL database", "Select MySQL type");
        // The built-in server is offered only when a mysql folder lies under the root.
        SetUpChoice(RadioButton_MySQL_Type_BuiltIn, RadioButton_MySQL_Type_External, IsFolder(AppRoot + "mysql/"));
        break;
    case 2:
        header(Panel_MySQL_BuiltIn_Settings, "MySQL database", "Server parameters");
        // A taken 3306 moves the default up; with no free port the field stays empty.
        if (Edit_MySQL_BuiltIn_Settings_Port->text().isEmpty())
            if (const int port = FirstFreePort(3306); port != 0)
                Edit_MySQL_BuiltIn_Settings_Port->setText(QString::number(port));
        setDefault(Edit_MySQL_BuiltIn_Settings_UserName, "zabrn");
        setDefault(Edit_MySQL_BuiltIn_Settings_DatabaseName, "zabrn");
        break;
    case 3:
        header(Panel_MySQL_BuiltIn_Service, "MySQL database", "Service parameters");
        if (Edit_MySQL_BuiltIn_Service_ServiceName->text().isEmpty())
            Edit_MySQL_BuiltIn_Service_ServiceName->setText(FirstFreeServiceName("Zabrin Database"));
        break;
    case 4:
        header(Panel_MySQL_External, "MySQL database", "Connection options");
        setDefault(Edit_MySQL_External_ServerHost, "localhost");
        setDefault(Edit_MySQL_External_ServerPort, "3306");
        break;
    // The built-in web server is offered only when both the apache and the php folders exist.
    case 5:
        header(Panel_Web_Type, "Web Interface", "Select type");
        SetUpChoice(RadioButton_Web_Type_BuiltIn, RadioButton_Web_Type_External,
                    IsFolder(AppRoot + "apache/") && IsFolder(AppRoot + "php/"));
        break;
    case 6:
        header(Panel_Web_BuiltIn, "Web Interface", "Server parameters");
        if (ComboBox_Web_BuiltIn_Host->currentText().isEmpty()) ComboBox_Web_BuiltIn_Host->setEditText("0.0.0.0");
        if (Edit_Web_BuiltIn_Port->text().isEmpty())
            if (const int port = FirstFreePort(80); port != 0) Edit_Web_BuiltIn_Port->setText(QString::number(port));
        if (Edit_Web_BuiltIn_ServiceName->text().isEmpty())
            Edit_Web_BuiltIn_ServiceName->setText(FirstFreeServiceName("Zabrin Web Interface"));
        break;
    case 7:
        header(Panel_Web_External, "Web Interface", "External server path");
        break;
    case 8:
        header(Panel_Execute, "Creating configuration", "Creating configuration");
        // WriteSummary restarts the log with the chosen settings.
        WriteSummary();
        break;
    case 9:
        // The run happens here, on the GUI thread; an exception from it reaches Button_NextClick,
        // which shows it.
        RunInstallation();
        break;
    }
}

void TForm1::SetUpChoice(QRadioButton* builtIn, QRadioButton* external, bool builtInAvailable) {
    // On the first visit, built-in is chosen when available, else external; a disabled built-in
    // radio cannot be picked by the user.
    builtIn->setEnabled(builtInAvailable);
    if (builtIn->isChecked() || external->isChecked()) return;  // an earlier choice stays
    (builtInAvailable ? builtIn : external)->setChecked(true);
}

void TForm1::WriteSummary() {
    // The log starts over at each visit to the summary, so the run's lines follow only the latest
    // summary.
    logLines_.clear();
    Memo_Execute->clear();
    const bool builtInDb = RadioButton_MySQL_Type_BuiltIn->isChecked();
    const bool builtInWeb = RadioButton_Web_Type_BuiltIn->isChecked();
    // Only the settings of the chosen kinds are listed. Passwords appear only masked, and of each
    // pair of password edits only the first is shown.
    QStringList lines{"Application root: " + QString::fromStdString(AppRoot),
                      "MySQL type: " + IfThenVariant<QString>(builtInDb, "built-in", "external")};
    if (builtInDb)
        lines << " Port: " + Edit_MySQL_BuiltIn_Settings_Port->text()
              << " Root password: " + Masked(Edit_MySQL_BuiltIn_Settings_RootPassword1->text())
              << " Username: " + Edit_MySQL_BuiltIn_Settings_UserName->text()
              << " Password: " + Masked(Edit_MySQL_BuiltIn_Settings_UserPassword1->text())
              << " Database: " + Edit_MySQL_BuiltIn_Settings_DatabaseName->text()
              << " Service name: " + Edit_MySQL_BuiltIn_Service_ServiceName->text();
    else
        lines << " Server host: " + Edit_MySQL_External_ServerHost->text()
              << " Server port: " + Edit_MySQL_External_ServerPort->text()
              << " Username: " + Edit_MySQL_External_ServerUsername->text()
              << " Password: " + Masked(Edit_MySQL_External_ServerPassword->text())
              << " Database: " + ComboBox_MySQL_External_Database->currentText();
    lines << "Web Interface type: " + IfThenVariant<QString>(builtInWeb, "built-in", "external");
    if (builtInWeb)
        lines << " Listen address: " + ComboBox_Web_BuiltIn_Host->currentText()
              << " Listen port: " + Edit_Web_BuiltIn_Port->text()
              << " Service name: " + Edit_Web_BuiltIn_ServiceName->text();
    else
        lines << " Path: " + Edit_Web_External_Path->text();
    // A blank line, then the prompt, which the info label also shows as the last text.
    lines << "" << "Click Execute to start";
    for (const QString& line : lines) ExecLog(line, -1);
}

int TForm1::ExecLog(const QString& text, int index) {
    if (index <= 0 || index >= logLines_.size()) {
        logLines_ << text;
        index = static_cast<int>(logLines_.size()) - 1;
    } else {
        QString& line = logLines_[index];
        line += IfThenVariant<QString>(line.endsWith(' '), "", " ") + text;
    }
    // The whole text is set again on each call, and the view scrolls to the end to show the newest
    // line.
    Memo_Execute->setPlainText(logLines_.join('\n'));
    Memo_Execute->moveCursor(QTextCursor::End);
    Label_Execute_Info->setText(text);
    // Handing pending events to Qt repaints the window during the long run on the GUI thread. It
    // also delivers clicks and close requests, which the disabled buttons and closeEvent turn
    // away.
    QCoreApplication::processEvents();
    return index;
}

void TForm1::Button_NextClick() {
    // kNext gives the page after each step: 0→1, 2→3, 3→5, 4→5, 6→8, 7→8, 8→9. The entries for
    // steps 1 and 5 are never read, because those steps branch on their radio below.
    static constexpr unsigned char kNext[] = {1, 0, 3, 5, 5, 0, 8, 8, 9};
    try {
        // A page whose input does not pass the check stays where it is.
        if (!CheckNextStep()) return;
        Step = Step == 1   ? IfThenVariant<unsigned char>(RadioButton_MySQL_Type_BuiltIn->isChecked(), 2, 4)
               : Step == 5 ? IfThenVariant<unsigned char>(RadioButton_Web_Type_BuiltIn->isChecked(), 6, 7)
                           : kNext[Step];
        PrepareStep();
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
}

void TForm1::Button_BackClick() {
    // kBack undoes the forward moves: 2→1, 3→2, 4→1, 6→5, 7→5. Steps 5 and 8 go back to the page
    // actually visited before them; with an external server, for example, step 5 returns to 4.
    static constexpr unsigned char kBack[] = {0, 0, 1, 2, 1, 0, 5, 5, 0};
    // There is no back move from the welcome page or after the run, and this check also keeps the
    // table index in range.
    if (Step == 0 || Step == 9) return;
    Step = Step == 5   ? IfThenVariant<unsigned char>(RadioButton_MySQL_Type_BuiltIn->isChecked(), 3, 4)
           : Step == 8 ? IfThenVariant<unsigned char>(RadioButton_Web_Type_BuiltIn->isChecked(), 6, 7)
                       : kBack[Step];
    PrepareStep();
}

// During the run, closeEvent refuses the close.
void TForm1::Button_CancelClick() { close(); }

void TForm1::Button_Web_External_PathClick() {
    const QString start = Edit_Web_External_Path->text();
    // The dialog opens at the typed folder when it exists, else at the dialog's default.
    QFileDialog dialog(this, "Select document root", QFileInfo(start).isDir() ? start : QString());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // cleanPath removes "." and ".." parts and a trailing separator: "/srv/www/./html/" becomes
    // "/srv/www/html".
    Edit_Web_External_Path->setText(QDir::cleanPath(dialog.selectedFiles().front()));
}

void TForm1::ShowException(const std::string& text) {
    // The call returns at once. The box blocks the other windows until it is closed, and it
    // deletes itself then.
    auto* box = new QMessageBox(QMessageBox::Critical, kTitle, QString::fromStdString(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

void TForm1::ShowMessageAndWait(const std::string& text) {
    // Unlike ShowException, this waits in a local event loop until the box is closed, which holds
    // the run at a failing script statement.
    QMessageBox box(QMessageBox::NoIcon, kTitle, QString::fromStdString(text), QMessageBox::Ok, this);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace zabrn::setup
