#include "form.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <map>

#include "langini.h"
#include "strlist.h"

namespace zabrn::configurator {

namespace {

constexpr int kGridRowHeight = 18;
constexpr int kWanColumnWidth = 110;
constexpr int kSatColumnWidth = 175;
constexpr char kMemoDelimiter = ',';
constexpr char kVersionsQuery[] = "SELECT * FROM version ORDER BY datetime DESC;";

QLabel* Heading(const char* name, const QString& caption) {
    auto* label = Named(new QLabel(caption), name);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Every control keeps the text that it showed for what config.ini holds and those bytes,
// so that a value the user leaves as it was is written back as it stands in the file: with
// the quotes around it and the length that the editor does not show, and in the bytes of a
// file from an older installation, which may hold text in a one-byte code page (such bytes
// show as replacement characters, and their UTF-8 would destroy them). A save makes what it
// wrote the bytes held.
constexpr char kShown[] = "zabrnShown";
constexpr char kHeld[] = "zabrnHeld";
constexpr int kShownRole = Qt::UserRole;
constexpr int kHeldRole = Qt::UserRole + 1;

// The bytes to write for a control's text: those held while the control still shows what
// it showed for them, else the text's UTF-8.
std::string Written(const QString& text, const QVariant& shown, const QVariant& held) {
    if (shown.isValid() && text == shown.toString()) return held.toByteArray().toStdString();
    return Utf8(text);
}

void Hold(QLineEdit& edit, const std::string& held) {
    edit.setProperty(kShown, edit.text());
    edit.setProperty(kHeld, QByteArray::fromStdString(held));
}

// Shows what the file holds for a key (the trimmed text after "=", or the default of a
// missing key) as the editor reads it.
void ShowRead(QLineEdit& edit, const std::string& held) {
    edit.setText(FromUtf8(EditorValue(held)));
    Hold(edit, held);
}

std::string EditBytes(const QLineEdit& edit) { return Written(edit.text(), edit.property(kShown), edit.property(kHeld)); }

// A grid's cell holds the value as the editor reads it.
QTableWidgetItem* ReadCell(const std::string& bytes) {
    auto* item = new QTableWidgetItem(FromUtf8(bytes));
    item->setData(kShownRole, item->text());
    item->setData(kHeldRole, QByteArray::fromStdString(bytes));
    return item;
}

QString CellText(const QTableWidget& grid, int row, int column) {
    const QTableWidgetItem* item = grid.item(row, column);
    return item ? item->text() : QString();
}

std::string CellBytes(const QTableWidget& grid, int row, int column) {
    const QTableWidgetItem* item = grid.item(row, column);
    return item ? Written(item->text(), item->data(kShownRole), item->data(kHeldRole)) : std::string();
}

// Hands every keystroke of a cell's editor to the grid at once, so that the grid sees a
// cell's new text while it is being typed.
class LiveCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor)) {
            auto* self = const_cast<LiveCellDelegate*>(this);
            connect(line, &QLineEdit::textEdited, self, [self, line] { emit self->commitData(line); });
        }
        return editor;
    }
};

// A grid of two columns, rows lines high below its header.
QTableWidget* Grid(const char* name, int columnWidth, int rows) {
    auto* grid = Named(new QTableWidget(1, 2), name);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    grid->horizontalHeader()->setDefaultSectionSize(columnWidth);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->setShowGrid(true);
    grid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    grid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    grid->setItemDelegate(new LiveCellDelegate(grid));
    grid->setFixedSize(2 * columnWidth + 2 * grid->frameWidth() + grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent),
                       rows * kGridRowHeight + grid->horizontalHeader()->sizeHint().height() + 2 * grid->frameWidth());
    return grid;
}

QPlainTextEdit* Memo(const char* name) {
    auto* memo = Named(new QPlainTextEdit, name);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Two memos side by side take the width of the WAN grid above them.
    memo->setFixedSize(kWanColumnWidth + 6, 4 * kGridRowHeight);
    return memo;
}

// A memo's lines: one per line of its text; an empty memo has none.
std::vector<std::string> MemoLines(const QPlainTextEdit& memo) {
    std::vector<std::string> lines;
    if (memo.document()->isEmpty()) return lines;
    for (const QString& line : memo.toPlainText().split('\n')) lines.push_back(Utf8(line));
    return lines;
}

void SetMemoLines(QPlainTextEdit& memo, const std::vector<std::string>& lines) {
    QStringList text;
    for (const std::string& line : lines) text << FromUtf8(line);
    memo.setPlainText(text.join('\n'));
}

// A memo also keeps the bytes of each line that it showed.
constexpr char kHeldLines[] = "zabrnHeldLines";

void Hold(QPlainTextEdit& memo, const std::string& held, const std::vector<std::string>& lines) {
    memo.setProperty(kShown, memo.toPlainText());
    memo.setProperty(kHeld, QByteArray::fromStdString(held));
    QByteArrayList bytes;
    for (const std::string& line : lines) bytes << QByteArray::fromStdString(line);
    memo.setProperty(kHeldLines, QVariant::fromValue(bytes));
}

// Shows a list's value as the editor reads it, one item per line.
void ShowReadLines(QPlainTextEdit& memo, const std::string& held) {
    const std::vector<std::string> lines = SplitText(EditorValue(held), kMemoDelimiter);
    SetMemoLines(memo, lines);
    Hold(memo, held, lines);
}

bool MemoAsShown(const QPlainTextEdit& memo) { return memo.toPlainText() == memo.property(kShown).toString(); }

// The memo's lines that are not empty, as bytes to write. Lines may have been added, removed
// or changed, and lines held in different bytes may look alike, so the n-th line that shows
// a text gets the bytes of the n-th line held that showed it.
std::vector<std::string> MemoBytes(const QPlainTextEdit& memo) {
    const QByteArrayList held = memo.property(kHeldLines).value<QByteArrayList>();
    std::vector<std::string> lines;
    std::map<QString, int> seen;
    for (const std::string& line : MemoLines(memo)) {
        if (line.empty()) continue;
        const QString text = FromUtf8(line);
        int n = seen[text]++;
        std::string bytes = line;
        for (const QByteArray& h : held)
            if (QString::fromUtf8(h) == text && n-- == 0) {
                bytes = h.toStdString();
                break;
            }
        lines.push_back(std::move(bytes));
    }
    return lines;
}

}  // namespace

void DeleteEmptyLines(QPlainTextEdit& memo) {
    std::vector<std::string> lines = MemoLines(memo);
    for (std::size_t i = lines.size(); i-- > 0;)
        if (lines[i].empty()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    SetMemoLines(memo, lines);
}

TForm1::TForm1(std::filesystem::path appDir, systemd::ServiceControl control, QWidget* parent)
    : QWidget(parent), appDir_(std::move(appDir)), control_(std::move(control)) {
    setObjectName("Form1");
    setWindowTitle("Zabrin Configurator");
    // A single border that does not resize, the system menu and the minimise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);

    BuildComponents();
    setFixedSize(sizeHint());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TForm1::~TForm1() {
    // The stop thread is terminated before it is freed.
    StopThread->Terminate();
    StopThread.reset();
}

void TForm1::BuildComponents() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    layout->addWidget(PageControl1);

    TabSheet_Settings = Named(new QWidget, "TabSheet_Settings");
    PageControl1->addTab(TabSheet_Settings, "Настройки");
    auto* settings = new QHBoxLayout(TabSheet_Settings);

    // Left: the database, the tasks of the programs beside the collector, the commands.
    auto* left = new QVBoxLayout;
    settings->addLayout(left);
    auto labelled = [](QGroupBox* box, QLabel* label, QLineEdit* edit) {
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->addWidget(label);
        boxLayout->addWidget(edit);
        return boxLayout;
    };

    GroupBox_Zabdb = Named(new QGroupBox(" Связь с базой данных "), "GroupBox_Zabdb");
    Label_Zabdb_Conn = Named(new QLabel("Строка подключения"), "Label_Zabdb_Conn");
    Edit_Zabdb_Conn = Named(new QLineEdit, "Edit_Zabdb_Conn");
    Edit_Zabdb_Conn->setMinimumWidth(260);
    Button_Test = Named(new QPushButton("Выполнить проверку"), "Button_Test");
    labelled(GroupBox_Zabdb, Label_Zabdb_Conn, Edit_Zabdb_Conn)->addWidget(Button_Test, 0, Qt::AlignRight);
    left->addWidget(GroupBox_Zabdb);

    GroupBox_Merge = Named(new QGroupBox(" Объединение данных "), "GroupBox_Merge");
    Label_Merge_Format = Named(new QLabel("Формат даты"), "Label_Merge_Format");
    Edit_Merge_Format = Named(new QLineEdit, "Edit_Merge_Format");
    labelled(GroupBox_Merge, Label_Merge_Format, Edit_Merge_Format);
    left->addWidget(GroupBox_Merge);

    GroupBox_Dns = Named(new QGroupBox(" Распознавание DNS "), "GroupBox_Dns");
    Label_Dns_Process = Named(new QLabel("Количество записей"), "Label_Dns_Process");
    Edit_Dns_Process = Named(new QLineEdit, "Edit_Dns_Process");
    labelled(GroupBox_Dns, Label_Dns_Process, Edit_Dns_Process);
    left->addWidget(GroupBox_Dns);

    // Scheduled tasks: kept on the form, never shown, read or written.
    GroupBox_Shedule = Named(new QGroupBox(" Задачи по расписанию "), "GroupBox_Shedule");
    auto* shedule = new QVBoxLayout(GroupBox_Shedule);
    Label_Shedule_Dns = Named(new QLabel("Распознавание DNS"), "Label_Shedule_Dns");
    Edit_Shedule_Dns = Named(new QLineEdit, "Edit_Shedule_Dns");
    Label_Shedule_Merge = Named(new QLabel("Объединение данных"), "Label_Shedule_Merge");
    Edit_Shedule_Merge = Named(new QLineEdit, "Edit_Shedule_Merge");
    for (QWidget* w : {static_cast<QWidget*>(Label_Shedule_Dns), static_cast<QWidget*>(Edit_Shedule_Dns),
                       static_cast<QWidget*>(Label_Shedule_Merge), static_cast<QWidget*>(Edit_Shedule_Merge)})
        shedule->addWidget(w);
    GroupBox_Shedule->setVisible(false);
    left->addWidget(GroupBox_Shedule);
    left->addStretch(1);

    Button_Save = Named(new QPushButton("Сохранить настройки"), "Button_Save");
    Button_Restart = Named(new QPushButton("Перезапустить сервис"), "Button_Restart");
    left->addWidget(Button_Save);
    left->addWidget(Button_Restart);

    // Right: the collector's own settings.
    GroupBox_Daemon = Named(new QGroupBox(" Сбор данных "), "GroupBox_Daemon");
    settings->addWidget(GroupBox_Daemon, 1);
    auto* daemon = new QVBoxLayout(GroupBox_Daemon);
    auto* top = new QHBoxLayout;
    daemon->addLayout(top);

    // Syslog and network settings, label beside edit.
    auto* fields = new QGridLayout;
    fields->setVerticalSpacing(3);
    top->addLayout(fields);
    int row = 0;
    auto field = [&](QLabel*& label, const char* labelName, const char* caption, QLineEdit*& edit,
                     const char* editName) {
        label = Named(new QLabel(caption), labelName);
        edit = Named(new QLineEdit, editName);
        edit->setFixedWidth(110);
        fields->addWidget(label, row, 0);
        fields->addWidget(edit, row, 1);
        ++row;
    };
    Label_Syslog = Heading("Label_Syslog", "Параметры syslog");
    fields->addWidget(Label_Syslog, row++, 0, 1, 2);
    field(Label_Daemon_Filter, "Label_Daemon_Filter", "Информация о пакетах", Edit_Daemon_Filter, "Edit_Daemon_Filter");
    field(Label_Daemon_Http, "Label_Daemon_Http", "Информация о ALG", Edit_Daemon_Http, "Edit_Daemon_Http");
    field(Label_Daemon_Drop, "Label_Daemon_Drop", "Отброшенные пакеты", Edit_Daemon_Drop, "Edit_Daemon_Drop");
    fields->setRowMinimumHeight(row++, 8);
    Label_Network = Heading("Label_Network", "Сетевые настройки");
    fields->addWidget(Label_Network, row++, 0, 1, 2);
    field(Label_Daemod_Port, "Label_Daemod_Port", "Порт сбора данных", Edit_Daemod_Port, "Edit_Daemod_Port");
    field(Label_Daemon_Buffer, "Label_Daemon_Buffer", "Размер буфера (байт)", Edit_Daemon_Buffer, "Edit_Daemon_Buffer");
    field(Label_Daemon_Save, "Label_Daemon_Save", "Период сохранения (мс)", Edit_Daemon_Save, "Edit_Daemon_Save");
    fields->setRowStretch(row, 1);
    top->addSpacing(12);

    // The interfaces: WAN addresses, then the two interface lists side by side.
    auto* interfaces = new QGridLayout;
    interfaces->setVerticalSpacing(3);
    top->addLayout(interfaces);
    Label_Interfaces = Heading("Label_Interfaces", "Интерфейсы");
    interfaces->addWidget(Label_Interfaces, 0, 0, 1, 2);
    Label_Wan = Named(new QLabel("Соответствие адресов WAN интерфейсам"), "Label_Wan");
    interfaces->addWidget(Label_Wan, 1, 0, 1, 2);
    StringGrid_Wan = Grid("StringGrid_Wan", kWanColumnWidth, 4);
    interfaces->addWidget(StringGrid_Wan, 2, 0, 1, 2);
    Label_Daemon_Ignore = Named(new QLabel("Игнорируемые"), "Label_Daemon_Ignore");
    Label_Daemon_WanIf = Named(new QLabel("WAN"), "Label_Daemon_WanIf");
    interfaces->addWidget(Label_Daemon_Ignore, 3, 0);
    interfaces->addWidget(Label_Daemon_WanIf, 3, 1);
    Memo_Daemon_Ignore = Memo("Memo_Daemon_Ignore");
    Memo_Daemon_WanIf = Memo("Memo_Daemon_WanIf");
    interfaces->addWidget(Memo_Daemon_Ignore, 4, 0);
    interfaces->addWidget(Memo_Daemon_WanIf, 4, 1);
    interfaces->setRowStretch(5, 1);
    top->addStretch(1);

    // Across the bottom: address translation of incoming rules.
    Label_Sat_Ips = Heading("Label_Sat_Ips", "Параметры SAT");
    daemon->addWidget(Label_Sat_Ips);
    StringGrid_Sat_Ips = Grid("StringGrid_Sat_Ips", kSatColumnWidth, 5);
    daemon->addWidget(StringGrid_Sat_Ips, 0, Qt::AlignLeft);
    daemon->addStretch(1);

    // The versions page.
    TabSheet_Versions = Named(new QWidget, "TabSheet_Versions");
    PageControl1->addTab(TabSheet_Versions, "Обновления базы данных");
    DBGrid_Versions = Named(new QTableView, "DBGrid_Versions");
    versions_ = new QStandardItemModel(0, 2, DBGrid_Versions);
    versions_->setHorizontalHeaderLabels({"Дата", "Версия"});
    DBGrid_Versions->setModel(versions_);
    DBGrid_Versions->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid_Versions->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid_Versions->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    DBGrid_Versions->verticalHeader()->setDefaultSectionSize(kGridRowHeight + 2);
    DBGrid_Versions->setShowGrid(true);
    (new QVBoxLayout(TabSheet_Versions))->addWidget(DBGrid_Versions);

    connect(Button_Save, &QPushButton::clicked, this, &TForm1::Button_SaveClick);
    connect(Button_Test, &QPushButton::clicked, this, &TForm1::Button_TestClick);
    connect(Button_Restart, &QPushButton::clicked, this, &TForm1::Button_RestartClick);
    for (QTableWidget* grid : {StringGrid_Wan, StringGrid_Sat_Ips})
        connect(grid, &QTableWidget::cellChanged, this, [this, grid] { StringGrid_SetEditText(grid); });
    connect(PageControl1, &QTabWidget::currentChanged, this, [this, previous = 0](int index) mutable {
        if (PageControl1->widget(previous) == TabSheet_Versions) TabSheet_VersionsHide();
        previous = index;
        if (PageControl1->widget(index) == TabSheet_Versions) TabSheet_VersionsShow();
    });
}

void TForm1::FormCreate() {
    StopThread = std::make_unique<systemd::TServiceStopThread>(control_);
    try {
        LangIni = IniFile::Load(appDir_ / "lang.ini");
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
    ApplyCaptions(*this, LangIni, kLangSection,
                  {CaptionKind::GroupBox, CaptionKind::Label, CaptionKind::Button, CaptionKind::TabSheet});
    PageControl1->setCurrentWidget(TabSheet_Settings);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous() && !shown_) {
        shown_ = true;
        FormShow();
    }
}

void TForm1::FormShow() {
    IniFile config;
    try {
        config = IniFile::Load(appDir_ / "config.ini");
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
    // What the file holds for a key: the trimmed text after "=", quotes and all.
    const auto read = [&](const char* section, const char* key, const char* def) {
        return config.ReadString(section, key, def);
    };
    ShowRead(*Edit_Zabdb_Conn, read("zabdb", "conn", ""));
    ShowRead(*Edit_Merge_Format, read("merge", "format", ""));
    ShowRead(*Edit_Dns_Process, read("dns", "process", ""));
    ShowRead(*Edit_Daemon_Filter, read("daemon", "filter", ""));
    ShowRead(*Edit_Daemon_Http, read("daemon", "http", ""));
    ShowRead(*Edit_Daemon_Drop, read("daemon", "drop", ""));
    ShowRead(*Edit_Daemod_Port, read("daemon", "port", "514"));
    // Not the collector's own default (8192): a first save writes this one.
    ShowRead(*Edit_Daemon_Buffer, read("daemon", "buffer", "131072"));
    ShowRead(*Edit_Daemon_Save, read("daemon", "save", "1000"));
    ShowReadLines(*Memo_Daemon_WanIf, read("daemon", "wanif", ""));
    ShowReadLines(*Memo_Daemon_Ignore, read("daemon", "ignore", ""));

    struct GridSource {
        QTableWidget* grid;
        const char* section;
        const char* keyHeader[2];
        const char* defaultHeader[2];
    };
    const GridSource grids[] = {
        {StringGrid_Sat_Ips, "sat_ips", {"StringGrid_Sat_Ips_Cells_Rule", "StringGrid_Sat_Ips_Cells_Address"},
         {"Правило", "Внутренний адрес сервера"}},
        {StringGrid_Wan, "wan", {"StringGrid_Wan_Cells_WanIp", "StringGrid_Wan_Cells_WanIf"},
         {"Адрес", "Интерфейс"}},
    };
    for (const GridSource& source : grids) {
        QTableWidget& grid = *source.grid;
        const QSignalBlocker quiet(grid);
        grid.setHorizontalHeaderLabels({ReadFixedText(LangIni, kLangSection, source.keyHeader[0], source.defaultHeader[0]),
                                        ReadFixedText(LangIni, kLangSection, source.keyHeader[1], source.defaultHeader[1])});
        const IniFile::Section* section = config.FindSection(source.section);
        std::vector<std::string> keys;
        if (section)
            for (const IniFile::Entry& entry : section->entries)
                if (entry.hasEquals) keys.push_back(entry.key);
        // One row per key and an empty row below them.
        grid.clearContents();
        grid.setRowCount(static_cast<int>(keys.size()) + 1);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const int r = static_cast<int>(i);
            grid.setItem(r, 0, ReadCell(keys[i]));
            grid.setItem(r, 1, ReadCell(EditorValue(read(source.section, keys[i].c_str(), ""))));
        }
    }

    const int versionColumns[] = {0, 1};
    const char* versionKeys[] = {"DBGrid_Versions_Columns_Date", "DBGrid_Versions_Columns_Version"};
    for (const int c : versionColumns)
        versions_->setHeaderData(c, Qt::Horizontal,
                                 ReadFixedText(LangIni, kLangSection, versionKeys[c],
                                               versions_->headerData(c, Qt::Horizontal).toString()));
}

void TForm1::StringGrid_SetEditText(QTableWidget* grid) {
    const int last = grid->rowCount() - 1;
    if (!CellText(*grid, last, 0).isEmpty() || !CellText(*grid, last, 1).isEmpty()) grid->setRowCount(last + 2);
}

void TForm1::Button_SaveClick() {
    const std::filesystem::path file = appDir_ / "config.ini";
    // A value that cannot be written as it is stops the save before anything is written, so
    // that the file stays as it was; the message says where it is and why.
    const auto refuse = [&](const QString& where, const QString& what, const std::string& problem) {
        ShowError(QString::fromLocal8Bit(IniWriteError(file).what()) + ": " + where + ": " + what + " " +
                  FromUtf8(problem));
    };
    const auto quoted = [](const QString& text) { return "\"" + text + "\""; };

    struct Field {
        const char* section;
        const char* key;
        QLineEdit* edit;       // the field: an edit,
        QPlainTextEdit* memo;  // or a list
        const QLabel* label;   // names the field in a message
        std::string value = {};
    };
    Field fields[] = {
        {"zabdb", "conn", Edit_Zabdb_Conn, nullptr, Label_Zabdb_Conn},
        {"merge", "format", Edit_Merge_Format, nullptr, Label_Merge_Format},
        {"dns", "process", Edit_Dns_Process, nullptr, Label_Dns_Process},
        {"daemon", "filter", Edit_Daemon_Filter, nullptr, Label_Daemon_Filter},
        {"daemon", "http", Edit_Daemon_Http, nullptr, Label_Daemon_Http},
        {"daemon", "drop", Edit_Daemon_Drop, nullptr, Label_Daemon_Drop},
        {"daemon", "port", Edit_Daemod_Port, nullptr, Label_Daemod_Port},
        {"daemon", "buffer", Edit_Daemon_Buffer, nullptr, Label_Daemon_Buffer},
        {"daemon", "save", Edit_Daemon_Save, nullptr, Label_Daemon_Save},
        {"daemon", "wanif", nullptr, Memo_Daemon_WanIf, Label_Daemon_WanIf},
        {"daemon", "ignore", nullptr, Memo_Daemon_Ignore, Label_Daemon_Ignore},
    };
    for (Field& f : fields) {
        if (f.edit)
            f.value = EditBytes(*f.edit);
        else if (MemoAsShown(*f.memo))
            f.value = f.memo->property(kHeld).toByteArray().toStdString();
        else
            f.value = JoinText(MemoBytes(*f.memo), kMemoDelimiter);
        if (const std::string problem = IniValueProblem(f.value); !problem.empty()) {
            refuse(f.label->text(), "the value " + quoted(FromUtf8(f.value)), problem);
            return;
        }
    }

    struct GridSection {
        QTableWidget* grid;
        const char* section;
        QLabel* label;                                          // names the grid in a message
        std::vector<std::pair<std::string, std::string>> rows;  // the complete rows, in grid order
    };
    GridSection grids[] = {{StringGrid_Sat_Ips, "sat_ips", Label_Sat_Ips, {}}, {StringGrid_Wan, "wan", Label_Wan, {}}};
    // A grid's key that would read back as another key, a comment or a section header, a
    // value that would be split across lines, and two keys that differ but read back as one
    // (one row would be lost) are refused, and so are rows of the very same key with two
    // values; rows of the same key and value are written once.
    for (GridSection& g : grids) {
        std::vector<int> gridRows;  // the grid row of each complete row
        for (int r = 0; r < g.grid->rowCount(); ++r) {
            std::string key = CellBytes(*g.grid, r, 0);
            std::string value = CellBytes(*g.grid, r, 1);
            if (key.empty() || value.empty()) continue;
            const QString row = QString("row %1 of %2").arg(r + 1).arg(g.label->text());
            if (const std::string problem = IniKeyProblem(key, value); !problem.empty()) {
                refuse(row, "the key " + quoted(CellText(*g.grid, r, 0)), problem);
                return;
            }
            if (const std::string problem = IniValueProblem(value); !problem.empty()) {
                refuse(row, "the value " + quoted(CellText(*g.grid, r, 1)), problem);
                return;
            }
            for (std::size_t i = 0; i < g.rows.size(); ++i) {
                if (!IniSameKey(g.rows[i].first, key) || (g.rows[i].first == key && g.rows[i].second == value))
                    continue;
                refuse(QString("rows %1 and %2 of %3").arg(gridRows[i] + 1).arg(r + 1).arg(g.label->text()),
                       "the keys " + quoted(CellText(*g.grid, gridRows[i], 0)) + " and " +
                           quoted(CellText(*g.grid, r, 0)),
                       "would read back as one key");
                return;
            }
            g.rows.emplace_back(std::move(key), std::move(value));
            gridRows.push_back(r);
        }
    }

    IniFileWriter ini(file);
    try {
        for (const Field& f : fields) {
            if (f.memo && !MemoAsShown(*f.memo)) DeleteEmptyLines(*f.memo);
            ini.WriteString(f.section, f.key, f.value);
            // What the field shows now stands for what the file holds now.
            if (f.edit)
                Hold(*f.edit, f.value);
            else
                Hold(*f.memo, f.value, MemoBytes(*f.memo));
        }
        // The grids' sections are written anew from their complete rows, in grid order.
        for (const GridSection& g : grids) {
            ini.EraseSection(g.section);
            for (const auto& [key, value] : g.rows) ini.WriteString(g.section, key, value);
        }
        // Every write is in the file already: nothing is held back to flush.
    } catch (const IniWriteError& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
}

void TForm1::Button_TestClick() {
    const QString caption = ReadFixedText(LangIni, kLangSection, "Msg_TestConn", "Проверка подключения");
    try {
        Connection.Close();
        Connection.Open(Utf8(Edit_Zabdb_Conn->text()));
        QMessageBox::information(
            this, caption, ReadFixedText(LangIni, kLangSection, "Msg_TestConn_Success", "Подключение выполнено успешно"));
        Connection.Close();
    } catch (const std::exception&) {
        Connection.Close();
        QMessageBox::warning(this, caption,
                             ReadFixedText(LangIni, kLangSection, "Msg_TestConn_Fail", "Подключение не выполнено"));
    }
}

void TForm1::Button_RestartClick() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    systemd::StopServiceAndWait({}, kServiceName, control_);
    while (StopThread->Busy) QThread::msleep(1000);
    systemd::StartServiceAndWait({}, kServiceName, control_);
    QApplication::restoreOverrideCursor();
}

void TForm1::TabSheet_VersionsShow() {
    try {
        // A connection that an earlier visit left open is closed first, so that the text
        // now in the edit is the one used.
        Connection.Close();
        TabSheet_VersionsHide();
        Connection.Open(Utf8(Edit_Zabdb_Conn->text()));
        odbc::DataSet dataSet(Connection);
        dataSet.Open(kVersionsQuery);
        for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
            QList<QStandardItem*> row;
            for (const char* field : {"datetime", "version"})
                row << new QStandardItem(FromUtf8(dataSet.Field(field).value_or(std::string())));
            versions_->appendRow(row);
        }
    } catch (const std::exception&) {
        TabSheet_VersionsHide();
        PageControl1->setCurrentWidget(TabSheet_Settings);
    }
}

void TForm1::TabSheet_VersionsHide() { versions_->removeRows(0, versions_->rowCount()); }

void TForm1::ShowError(const QString& text) { QMessageBox::critical(this, windowTitle(), text); }

}  // namespace zabrn::configurator
