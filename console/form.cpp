/*
 * Builds and runs the console's main window around the engine's host procedures. The constructor
 * makes every widget in BuildComponents, then FormCreate loads lang.ini and puts its captions,
 * column headers and dialog filters over the built-in texts. FormShow, run on the program's first
 * show, passes the receive checkbox to the engine and sizes the client column. The record list,
 * text view, host-name and error views read LineStores the form owns, and ScheduleRefresh starts a
 * 50 ms single-shot timer so that RefreshViews redraws them in batches. The tool bar saves the
 * records through QSaveFile, replays files and starts the configurator.
 */
#include "form.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "daemonapi.h"
#include "langini.h"

namespace zabrn {

namespace {

constexpr int kToolButtonWidth = 148;
// This is the starting width of each of the three totals columns. PageControl1Resize later sets
// column 0 from the list's width.
constexpr int kTotalsColumnWidth = 150;
// The client column takes the list's width less the two totals columns and a margin.
constexpr int kClientColumnMargin = 325;

// Makes a named empty page and adds it to the tabs under the caption, which gives the tab widget
// ownership of it. The caller then gives the page its layout.
QWidget* Page(QTabWidget* tabs, const char* name, const QString& caption) {
    auto* page = Named(new QWidget, name);
    tabs->addTab(page, caption);
    return page;
}

}  // namespace

TForm1::TForm1(std::filesystem::path appDir, QWidget* parent) : QWidget(parent), appDir_(std::move(appDir)) {
    setObjectName("Form1");
    setWindowTitle("Zabrin Application");
    QFont font("Tahoma");
    font.setPointSize(8);
    setFont(font);
    resize(900, 620);
    // Centres the 900×620 window on the primary screen's available area. With no screen it stays
    // where the window system puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // ScheduleRefresh starts the timer only while it is idle. Records arriving at 0, 10 and 30 ms
    // are therefore all drawn by one RefreshViews at 50 ms.
    refresh_.setSingleShot(true);
    refresh_.setInterval(50);
    connect(&refresh_, &QTimer::timeout, this, &TForm1::RefreshViews);

    // FormCreate must come after BuildComponents, because its captions and header loop work on the
    // widgets and header items built there.
    BuildComponents();
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildComponents() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    // The tool bar and its three commands, with the images of ImageList1.
    ToolBar1 = Named(new QToolBar(this), "ToolBar1");
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QStyle* st = style();
    // The open, save and detailed-view icons of the current style, taken in order 0, 1 and 2 by
    // the commands below.
    const QIcon ImageList1[] = {st->standardIcon(QStyle::SP_DialogOpenButton), st->standardIcon(QStyle::SP_DialogSaveButton),
                                st->standardIcon(QStyle::SP_FileDialogDetailedView)};
    auto command = [&](const char* name, const QString& caption, const QIcon& image) {
        auto* action = Named(new QAction(image, caption, this), name);
        ToolBar1->addAction(action);
        // At least the design width; wider where the system's font needs it.
        ToolBar1->widgetForAction(action)->setMinimumWidth(kToolButtonWidth);
        return action;
    };
    ToolButton_Parse = command("ToolButton_Parse", " Открыть и обработать", ImageList1[0]);
    ToolButton_Save = command("ToolButton_Save", " Сохранить", ImageList1[1]);
    ToolButton1 = Named(ToolBar1->addSeparator(), "ToolButton1");
    ToolButton_Settings = command("ToolButton_Settings", " Настройки", ImageList1[2]);
    layout->addWidget(ToolBar1);

    CheckBox_AllowReceive = Named(new QCheckBox("Принимать и обрабатывать данные по SysLog", this), "CheckBox_AllowReceive");
    layout->addWidget(CheckBox_AllowReceive);

    PageControl1 = Named(new QTabWidget(this), "PageControl1");
    layout->addWidget(PageControl1, 1);

    // Received records: the list and the text view of one store, the filter under the list.
    TabSheet_Log = Page(PageControl1, "TabSheet_Log", "Пакеты SysLog");
    auto* logLayout = new QVBoxLayout(TabSheet_Log);
    CheckBox_ShowFilter = Named(new QCheckBox("Отображать полученные пакеты"), "CheckBox_ShowFilter");
    CheckBox_ShowFilter->setChecked(true);
    logLayout->addWidget(CheckBox_ShowFilter);
    PageControl2 = Named(new QTabWidget, "PageControl2");
    logLayout->addWidget(PageControl2, 1);

    TabSheet_ListBox = Page(PageControl2, "TabSheet_ListBox", "Просмотр списком");
    auto* listLayout = new QVBoxLayout(TabSheet_ListBox);
    // A one-column table: its rows are all of one fixed height, so a new row costs the
    // view nothing however many there are (a list view lays out every row again).
    ListBox_Syslog = Named(new QTableView, "ListBox_Syslog");
    // The model reads records_ directly, but it only takes in new lines when RefreshViews calls
    // its Sync.
    ListBox_SyslogModel = new RecordListModel(records_, ListBox_Syslog);
    ListBox_Syslog->setModel(ListBox_SyslogModel);
    ListBox_Syslog->setItemDelegate(new RecordRowDelegate(ListBox_Syslog));
    ListBox_Syslog->horizontalHeader()->hide();
    ListBox_Syslog->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ListBox_Syslog->verticalHeader()->hide();
    ListBox_Syslog->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The delegate's sizeHint returns the same kRowHeight, so the row height the view uses and the
    // one the delegate reports agree.
    ListBox_Syslog->verticalHeader()->setDefaultSectionSize(RecordRowDelegate::kRowHeight);
    ListBox_Syslog->setShowGrid(false);
    ListBox_Syslog->setWordWrap(true);
    ListBox_Syslog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListBox_Syslog->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox_Syslog->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListBox_Syslog->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    ListBox_Syslog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The filter is on the viewport because the view's mouse events arrive there; eventFilter
    // turns a double click into ListBox_SyslogDblClick.
    ListBox_Syslog->viewport()->installEventFilter(this);
    listLayout->addWidget(ListBox_Syslog, 1);
    Panel_Syslog_Filter = Named(new QWidget, "Panel_Syslog_Filter");
    auto* filterLayout = new QHBoxLayout(Panel_Syslog_Filter);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    Edit_Syslog_Filter = Named(new QLineEdit, "Edit_Syslog_Filter");
    Button_Syslog_Filter = Named(new QPushButton("Фильтр"), "Button_Syslog_Filter");
    filterLayout->addWidget(Edit_Syslog_Filter, 1);
    filterLayout->addWidget(Button_Syslog_Filter);
    listLayout->addWidget(Panel_Syslog_Filter);

    TabSheet_Memo = Page(PageControl2, "TabSheet_Memo", "Просмотр текстом");
    Memo_Syslog = Named(new LinesView(records_), "Memo_Syslog");
    (new QVBoxLayout(TabSheet_Memo))->addWidget(Memo_Syslog);

    // Per-client totals.
    TabSheet_Filter = Page(PageControl1, "TabSheet_Filter", "Статистика трафика");
    ListView_Filter = Named(new QTableWidget(0, 3), "ListView_Filter");
    ListView_Filter->setHorizontalHeaderLabels({"Клиент", "Принято", "Отправлено"});
    // Each column starts 150 wide, 450 in all, until the first resize sets the client column.
    for (int c = 0; c < 3; ++c) ListView_Filter->setColumnWidth(c, kTotalsColumnWidth);
    ListView_Filter->verticalHeader()->hide();
    ListView_Filter->verticalHeader()->setDefaultSectionSize(ListView_Filter->fontMetrics().height() + 6);
    ListView_Filter->setShowGrid(true);
    ListView_Filter->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView_Filter->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // AddTotals finds each new row's place by a binary search over column 0, which works only
    // while the rows keep the order it inserted them in.
    ListView_Filter->setSortingEnabled(false);  // rows are inserted in caption order
    // Resize events of the list itself reach eventFilter, which resizes the client column.
    ListView_Filter->installEventFilter(this);
    (new QVBoxLayout(TabSheet_Filter))->addWidget(ListView_Filter);

    TabSheet_URL = Page(PageControl1, "TabSheet_URL", "Запрошенные URL");
    // Each text view is bound to its own store and shows only what its Sync has taken in.
    Memo_URL = Named(new LinesView(hostNames_), "Memo_URL");
    (new QVBoxLayout(TabSheet_URL))->addWidget(Memo_URL);

    TabSheet_Errors = Page(PageControl1, "TabSheet_Errors", "Ошибки");
    Memo_Errors = Named(new LinesView(errors_), "Memo_Errors");
    (new QVBoxLayout(TabSheet_Errors))->addWidget(Memo_Errors);

    ProgressBar1 = Named(new QProgressBar(this), "ProgressBar1");
    ProgressBar1->setTextVisible(false);
    layout->addWidget(ProgressBar1);

    connect(ToolButton_Parse, &QAction::triggered, this, &TForm1::ToolButton_ParseClick);
    connect(ToolButton_Save, &QAction::triggered, this, &TForm1::ToolButton_SaveClick);
    connect(ToolButton_Settings, &QAction::triggered, this, &TForm1::ToolButton_SettingsClick);
    connect(CheckBox_AllowReceive, &QCheckBox::toggled, this, &TForm1::CheckBox_AllowReceiveClick);
    connect(Button_Syslog_Filter, &QPushButton::clicked, this, &TForm1::Button_Syslog_FilterClick);
    // Enter in the filter text presses the filter button.
    connect(Edit_Syslog_Filter, &QLineEdit::returnPressed, Button_Syslog_Filter, &QPushButton::click);
}

void TForm1::FormCreate() {
    // When loading throws, the message is shown in a box and the form still goes on to apply
    // captions with whatever LangIni holds.
    try {
        LangIni = IniFile::Load(appDir_ / "lang.ini");
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
    ApplyCaptions(*this, LangIni, kLangSection,
                  {CaptionKind::GroupBox, CaptionKind::Label, CaptionKind::Button, CaptionKind::ToolButton,
                   CaptionKind::CheckBox, CaptionKind::TabSheet});
    const char* columnKeys[] = {"ListView_Filter_Columns_Client", "ListView_Filter_Columns_Received",
                                "ListView_Filter_Columns_Transmitted"};
    // Each header's built-in text is passed as the default, so a key missing from lang.ini leaves
    // that caption as it is.
    for (int c = 0; c < 3; ++c) {
        QTableWidgetItem* header = ListView_Filter->horizontalHeaderItem(c);
        header->setText(ReadFixedText(LangIni, kLangSection, columnKeys[c], header->text()));
    }
    OpenDialog1_Filter = ReadFixedText(LangIni, kLangSection, "OpenDialog_Filter", OpenDialog1_Filter);
    SaveDialog1_Filter = ReadFixedText(LangIni, kLangSection, "SaveDialog_Filter", SaveDialog1_Filter);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only shows the program asks for run FormShow; a spontaneous show from the window system,
    // such as restoring the window, does not.
    if (!event->spontaneous()) FormShow();
}

void TForm1::FormShow() {
    // The engine has to be attached before show, as main does. With the box unchecked at start,
    // the engine is set Paused.
    CheckBox_AllowReceiveClick();
    PageControl1Resize();
    PageControl1->setCurrentWidget(TabSheet_Log);
    PageControl2->setCurrentWidget(TabSheet_ListBox);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // A replay in progress is stopped first; the window closes when it has ended.
    if (replaying_) {
        closeAfterReplay_ = true;
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    // The totals list follows the window's size.
    if (watched == ListView_Filter && event->type() == QEvent::Resize) PageControl1Resize();
    if (watched == ListBox_Syslog->viewport() && event->type() == QEvent::MouseButtonDblClick) ListBox_SyslogDblClick();
    // The filter observes only and never consumes: every event goes on to the base handler.
    return QWidget::eventFilter(watched, event);
}

void TForm1::CheckBox_AllowReceiveClick() {
    // Before an engine is attached this does nothing. A checked box means the engine is not
    // paused.
    if (engine_) engine_->Paused = !CheckBox_AllowReceive->isChecked();
}

void TForm1::PageControl1Resize() {
    // For example, a list 900 wide gets a client column of 575, next to the two 150-wide totals
    // columns.
    ListView_Filter->setColumnWidth(0, ListView_Filter->width() - kClientColumnMargin);
}

void TForm1::Button_Syslog_FilterClick() {
    // The text is passed on as UTF-8. An empty text shows every record again.
    ListBox_SyslogModel->Filter(Edit_Syslog_Filter->text().toStdString());
}

void TForm1::ListBox_SyslogDblClick() {
    // With single selection of whole rows in a one-column table, there is at most one selected
    // index.
    const QModelIndexList selected = ListBox_Syslog->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return;
    // The record's full text is copied, not only what fits in its fixed-height row.
    QApplication::clipboard()->setText(selected.first().data().toString());
}

QString TForm1::ChooseFile(bool save, const QString& filter) {
    QFileDialog dialog(this);
    dialog.setObjectName(save ? "SaveDialog1" : "OpenDialog1");
    // Qt's own dialog on every desktop, so it looks and behaves the same everywhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(DialogNameFilters(filter));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts a new name, while opening accepts only a file that exists.
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Both a cancel and an accept with no file give an empty text, which callers treat as nothing
    // to do.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

void TForm1::ToolButton_SaveClick() {
    const QString file = ChooseFile(true, SaveDialog1_Filter);
    if (!file.isEmpty()) SaveRecords(file);
}

void TForm1::SaveRecords(const QString& fileName) {
    // The file is replaced as a whole once every line is written, never left half written.
    QSaveFile file(fileName);
    bool ok = file.open(QIODevice::WriteOnly);
    // Each record is written followed by a newline. The loop stops at the first failed or short
    // write, so three records make three lines or nothing.
    for (std::size_t i = 0; ok && i < records_.Size(); ++i) {
        const std::string_view line = records_.Line(i);
        ok = file.write(line.data(), static_cast<qint64>(line.size())) == static_cast<qint64>(line.size()) &&
             file.putChar('\n');
    }
    // commit moves the finished file over the target, so the old file changes only when every
    // write and the commit have succeeded.
    if (ok && file.commit()) return;
    // The reason is read before cancelWriting, so the message shows the error of the failed step.
    const QString reason = file.errorString();
    file.cancelWriting();
    // For example: Cannot create file "out.txt". followed by the reason Qt gives for the failure.
    ShowException(QString("Cannot create file \"%1\". %2").arg(fileName, reason).toStdString());
}

void TForm1::ToolButton_SettingsClick() {
    // The configurator beside the console; whether it starts is not looked at.
    QProcess::startDetached(QString::fromStdString((appDir_ / "zabrncfg").string()), {});
}

}  // namespace zabrn
