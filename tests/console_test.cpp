// The console's real window under Qt Test (offscreen): lang.ini captions, the record views,
// the totals, host names and errors, saving, the configurator button, and replays of saved
// files through the engine into the test run's private MariaDB.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "daemonapi.h"
#include "form.h"
#include "langini.h"
#include "support/loopback.h"
#include "support/test_mariadb.h"
#include "support/eventloop.h"
#include "support/files.h"

using namespace zabrn;
using zabrn::test::MariaDbTest;
using zabrn::test::TempDir;
using zabrn::test::PumpUntil;
using zabrn::test::ReadFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const LineStore& store) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < store.Size(); ++i) lines.emplace_back(store.Line(i));
    return lines;
}

std::vector<std::string> ListRows(TForm1& form) {
    form.RefreshViews();
    std::vector<std::string> rows;
    QAbstractItemModel* model = form.ListBox_Syslog->model();
    for (int r = 0; r < model->rowCount(); ++r) rows.push_back(model->index(r, 0).data().toString().toStdString());
    return rows;
}

std::vector<std::string> MessageBoxTexts(QWidget& form) {
    std::vector<std::string> texts;
    for (QMessageBox* box : form.findChildren<QMessageBox*>()) texts.push_back(box->text().toStdString());
    return texts;
}

// Answers the next modal file dialog with a file name, after checking what it offers.
void AnswerFileDialog(const QString& fileName, QStringList* nameFilters) {
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        *nameFilters = dialog->nameFilters();
        dialog->selectFile(fileName);
        QMetaObject::invokeMethod(dialog, "accept");
    });
}

class ConsoleTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }
    TForm1& Form() {
        if (!form) form = std::make_unique<TForm1>(dir);
        return *form;
    }

    TempDir temp{"zabrn_console"};
    const fs::path dir = temp.Path();
    std::unique_ptr<TForm1> form;
};

}  // namespace

TEST_F(ConsoleTest, LangIniSetsCaptionsByKind) {
    std::ofstream(dir / "lang.ini") << "; the console's texts\n"
                                       "[ZABRNAPP]\n"
                                       "toolbutton_save =  Сохранить  \n"
                                       "TabSheet_Errors=Все ошибки\n"
                                       "Memo_Errors=wrong kind\n"
                                       "ListView_Filter=wrong kind\n"
                                       "checkbox_allowreceive=Приём\n"
                                       "Button_Syslog_Filter=Искать\n"
                                       "ToolButton1=\n"
                                       "Form1=Another title\n"
                                       "NoSuchComponent=x\n"
                                       "TabSheet_URL=first\n"
                                       "TabSheet_URL=second\n"
                                       "listview_filter_columns_client=Кто\n"
                                       "OpenDialog_Filter=Журналы|*.log;*.txt\n"
                                       "[other]\n"
                                       "ToolButton_Parse=not ours\n";
    TForm1& f = Form();
    EXPECT_EQ(f.ToolButton_Save->text(), " Сохранить");  // one leading blank, value trimmed
    EXPECT_EQ(f.ToolButton_Parse->text(), " Открыть и обработать");
    EXPECT_EQ(f.ToolButton1->text(), " ");
    EXPECT_EQ(f.CheckBox_AllowReceive->text(), "Приём");
    EXPECT_EQ(f.Button_Syslog_Filter->text(), "Искать");
    EXPECT_EQ(f.PageControl1->tabText(f.PageControl1->indexOf(f.TabSheet_Errors)), "Все ошибки");
    EXPECT_EQ(f.PageControl1->tabText(f.PageControl1->indexOf(f.TabSheet_URL)), "first");
    EXPECT_EQ(f.PageControl1->tabText(f.PageControl1->indexOf(f.TabSheet_Filter)), "Статистика трафика");
    EXPECT_EQ(f.windowTitle(), "Zabrin Application");
    EXPECT_EQ(f.ListView_Filter->horizontalHeaderItem(0)->text(), "Кто");
    EXPECT_EQ(f.ListView_Filter->horizontalHeaderItem(1)->text(), "Принято");
    EXPECT_EQ(f.ListView_Filter->horizontalHeaderItem(2)->text(), "Отправлено");
    EXPECT_EQ(f.OpenDialog1_Filter, "Журналы|*.log;*.txt");
    EXPECT_EQ(f.SaveDialog1_Filter, "Текстовые файлы|*.txt|Все файлы|*.*");
    EXPECT_EQ(DialogNameFilters(f.OpenDialog1_Filter), QStringList{"Журналы (*.log *.txt)"});
    // "*.*" means every file, also one without an extension.
    EXPECT_EQ(DialogNameFilters(f.SaveDialog1_Filter), (QStringList{"Текстовые файлы (*.txt)", "Все файлы (*)"}));
}

TEST_F(ConsoleTest, CaptionKindsOfOtherForms) {
    // The kinds the console's form does not have: group boxes and labels.
    QWidget other;
    auto* box = new QGroupBox("Box", &other);
    box->setObjectName("GroupBox_Db");
    auto* label = new QLabel("Label", &other);
    label->setObjectName("Label_Conn");
    auto* check = new QCheckBox("Check", &other);
    check->setObjectName("CheckBox_X");
    ApplyCaptions(other, IniFile::Parse("[zabcfg]\ngroupbox_db=База\nLabel_Conn=\nCheckBox_X=Y\n"), "zabcfg",
                  {CaptionKind::GroupBox, CaptionKind::Label});
    EXPECT_EQ(box->title(), " База ");
    EXPECT_EQ(label->text(), "");
    EXPECT_EQ(check->text(), "Check");  // not a kind this form applies
}

TEST_F(ConsoleTest, FilterPicksRecordsByExactText) {
    TForm1& f = Form();
    f.Button_Syslog_Filter->click();
    EXPECT_TRUE(ListRows(f).empty());

    for (const char* r : {"one ab", "Ab two", "three", "a&b four"}) f.ShowSyslogLine(r);
    f.Edit_Syslog_Filter->setText("ab");
    f.Button_Syslog_Filter->click();
    EXPECT_EQ(ListRows(f), (std::vector<std::string>{"one ab"}));
    // Records after the filter are listed whatever their text.
    f.ShowSyslogLine("five");
    EXPECT_EQ(ListRows(f), (std::vector<std::string>{"one ab", "five"}));
    // Case and blanks count; no character is special.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {" four", {"a&b four"}}, {"four ", {}}, {"AB", {}}, {"&", {"a&b four"}}, {".*", {}}};
    for (const auto& [text, expected] : cases) {
        f.Edit_Syslog_Filter->setText(QString::fromUtf8(text));
        f.Button_Syslog_Filter->click();
        EXPECT_EQ(ListRows(f), expected) << text;
    }
    // Enter in the filter text filters; an empty text lists every record again.
    f.Edit_Syslog_Filter->clear();
    QTest::keyClick(f.Edit_Syslog_Filter, Qt::Key_Return);
    EXPECT_EQ(ListRows(f), (std::vector<std::string>{"one ab", "Ab two", "three", "a&b four", "five"}));
    EXPECT_EQ(Lines(f.Records()), ListRows(f));

    // Unticked, the views take nothing, but totals still count.
    f.CheckBox_ShowFilter->setChecked(false);
    f.ShowSyslogLine("hidden");
    f.ShowStat("FILTER S=1, D=2, T=3, R=4 ");
    EXPECT_EQ(f.Records().Size(), 5u);
    ASSERT_NE(f.FindTotals("1"), nullptr);
}

TEST_F(ConsoleTest, RecordRowsArePaintedInTheirColours) {
    TForm1& f = Form();
    for (const char* r : {"even", "odd", "selected"}) f.ShowSyslogLine(r);
    f.resize(800, 600);
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    f.RefreshViews();
    f.ListBox_Syslog->setCurrentIndex(f.ListBox_Syslog->model()->index(2, 0));
    f.ListBox_Syslog->clearFocus();
    const QImage image = f.ListBox_Syslog->viewport()->grab().toImage();
    const int x = image.width() - 10;  // right of the short texts
    const QPalette palette = f.ListBox_Syslog->palette();
    EXPECT_EQ(image.pixelColor(x, 25), palette.color(QPalette::Base));
    EXPECT_EQ(image.pixelColor(x, 75), QColor(230, 230, 250));
    EXPECT_EQ(image.pixelColor(x, 125), palette.color(QPalette::Highlight));
    EXPECT_EQ(image.pixelColor(x, 175), palette.color(QPalette::Base));  // below the last row
    EXPECT_EQ(f.ListBox_Syslog->visualRect(f.ListBox_Syslog->model()->index(1, 0)).height(), 50);
}

TEST_F(ConsoleTest, TextViewAtTheEndShowsTheLastWrappedLines) {
    LineStore store;
    LinesView view(store);
    view.resize(300, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Every line wraps over several rows of the view.
    std::string words;
    for (int i = 0; i < 80; ++i) words += "word ";
    for (int i = 0; i < 100; ++i) {
        store.Append(std::to_string(i) + " " + words);
        view.Sync();
    }
    const std::size_t rows = static_cast<std::size_t>(view.viewport()->height() / view.fontMetrics().lineSpacing());
    EXPECT_EQ(view.TopLine(), static_cast<std::size_t>(view.verticalScrollBar()->maximum()));  // follows the end
    EXPECT_LE(view.TopLine(), 99u);
    EXPECT_GE(view.TopLine(), 100 - rows / 2);  // no more lines than half the rows fit
}

TEST_F(ConsoleTest, DoubleClickCopiesTheSelectedRecord) {
    TForm1& f = Form();
    f.ShowSyslogLine("first");
    f.ShowSyslogLine("second & more");
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    f.RefreshViews();
    QApplication::clipboard()->setText("before");
    QTest::mouseDClick(f.ListBox_Syslog->viewport(), Qt::LeftButton, {}, {5, 175});  // below the rows
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    QTest::mouseClick(f.ListBox_Syslog->viewport(), Qt::LeftButton, {}, {5, 75});
    QTest::mouseDClick(f.ListBox_Syslog->viewport(), Qt::LeftButton, {}, {5, 75});
    EXPECT_EQ(QApplication::clipboard()->text(), "second & more");
}

TEST_F(ConsoleTest, SaveWritesEveryShownRecord) {
    TForm1& f = Form();
    f.SaveRecords(QString::fromStdString((dir / "empty.txt").string()));
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    EXPECT_EQ(ReadFile(dir / "empty.txt"), "");

    f.ShowSyslogLine("first");
    f.ShowSyslogLine("второй");
    f.Edit_Syslog_Filter->setText("first");
    f.Button_Syslog_Filter->click();  // the list's filter does not change what is saved
    QStringList filters;
    AnswerFileDialog(QString::fromStdString((dir / "records").string()), &filters);
    f.ToolButton_Save->trigger();
    EXPECT_EQ(filters, (QStringList{"Текстовые файлы (*.txt)", "Все файлы (*)"}));
    EXPECT_EQ(ReadFile(dir / "records"), "first\nвторой\n");  // as entered: no extension added
    // An existing file is replaced whole.
    std::ofstream(dir / "empty.txt") << "old content that is longer";
    f.SaveRecords(QString::fromStdString((dir / "empty.txt").string()));
    EXPECT_EQ(ReadFile(dir / "empty.txt"), "first\nвторой\n");

    // A file that cannot be written: the error is shown and nothing is created.
    f.SaveRecords(QString::fromStdString((dir / "missing" / "x.txt").string()));
    const auto boxes = MessageBoxTexts(f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Cannot create file"), std::string::npos) << boxes[0];
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(ConsoleTest, StatisticLinesAddUpPerClient) {
    TForm1& f = Form();
    const char* lines[] = {
        "FILTER S=167772170, D=134744072, T=10, R=20 ",  // 10.0.0.10
        "FILTER S=167772162, D=134744072, T=1, R=2 ",    // 10.0.0.2
        "FILTER S=167772170, D=1, T=5, R=7 ",
        "DROP D=3325256711, R=100 ",
        "FILTER S=0, D=1, T=3, R=4 ",  // a source of 0 counts as a drop
        "FILTER D=1, T=1, R=1 ",       // no source: key "", address 0.0.0.0
        "FILTER D=1, T=1, R=1 ",
        "FILTER S=167772162, T=x, R=2000000000 ",  // a bad count adds nothing to its column
        "FILTER S=167772162, R=2000000000 ",       // past 2 GiB the total keeps counting
        "FILTER S=167772162, T=99999999999, R=1 ",
        "filter S=5, T=1, R=1 ",  // kinds compare with case
        "OTHER S=5",
    };
    for (const char* l : lines) f.ShowStat(l);
    f.RefreshViews();

    const std::vector<std::vector<std::string>> expected = {
        {"0.0.0.0", "2", "2", ""},
        {"10.0.0.10", "27", "15", "167772170"},
        {"10.0.0.2", "4000000003", "1", "167772162"},
        {"Drop", "104", "3", "0"},
    };
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < f.ListView_Filter->rowCount(); ++r) {
        rows.push_back({f.ListView_Filter->item(r, 0)->text().toStdString(), f.ListView_Filter->item(r, 1)->text().toStdString(),
                        f.ListView_Filter->item(r, 2)->text().toStdString(),
                        f.ListView_Filter->item(r, 0)->data(Qt::UserRole).toString().toStdString()});
    }
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(f.Errors().Empty());
}

TEST_F(ConsoleTest, HostNamesAndStatErrors) {
    TForm1& f = Form();
    for (const char* l : {"DNS Example.org", "DNS example.ORG", "DNS a.b,c", "DNS a.b", "", "DNS", "DNS  "}) f.ShowStat(l);
    EXPECT_EQ(Lines(f.HostNames()), (std::vector<std::string>{"Example.org", "a.b"}));
    EXPECT_EQ(Lines(f.Errors()), (std::vector<std::string>{"STAT ", "STAT DNS", "STAT DNS  "}));
    const std::string log = ReadFile(dir / "error.log");
    EXPECT_NE(log.find(" STAT DNS  \r\n"), std::string::npos) << log;
}

TEST_F(ConsoleTest, ErrorsGoToTheLogAndThePage) {
    TForm1& f = Form();
    f.LogError("PROCESS bad record");
    f.LogError("second");
    EXPECT_EQ(Lines(f.Errors()), (std::vector<std::string>{"PROCESS bad record", "second"}));
    const std::string log = ReadFile(dir / "error.log");
    ASSERT_EQ(log.size(), 2 * 20 + std::string("PROCESS bad record\r\nsecond\r\n").size()) << log;
    EXPECT_EQ(log.substr(20, 20), "PROCESS bad record\r\n");

    // error.log cannot be written (here a folder holds its name): the error reaches the
    // caller and the page gets nothing.
    fs::remove(dir / "error.log");
    fs::create_directory(dir / "error.log");
    EXPECT_THROW(f.LogError("lost"), std::system_error);
    EXPECT_EQ(f.Errors().Size(), 2u);
}

// A notice (the database back, spooled rows written) is no failure: its box is not critical.
TEST_F(ConsoleTest, NoticesAreNotShownAsFailures) {
    TForm1& f = Form();
    f.ShowException("flush failed");
    f.ShowNotice("database back");
    std::map<std::string, QMessageBox::Icon> icons;
    for (QMessageBox* box : f.findChildren<QMessageBox*>()) icons[box->text().toStdString()] = box->icon();
    EXPECT_EQ(icons, (std::map<std::string, QMessageBox::Icon>{{"database back", QMessageBox::Information},
                                                                {"flush failed", QMessageBox::Critical}}));
}

TEST_F(ConsoleTest, ClientColumnFollowsTheListWidth) {
    TForm1& f = Form();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    f.PageControl1->setCurrentWidget(f.TabSheet_Filter);
    std::vector<int> widths;
    for (int width : {1000, 700}) {
        f.resize(width, 500);
        QApplication::processEvents();
        widths.push_back(f.ListView_Filter->width());
        EXPECT_EQ(f.ListView_Filter->columnWidth(0), f.ListView_Filter->width() - 325) << width;
        EXPECT_EQ(f.ListView_Filter->columnWidth(1), 150);
    }
    EXPECT_EQ(widths[0] - widths[1], 300);
}

TEST_F(ConsoleTest, SettingsStartsTheConfiguratorBesideTheConsole) {
    const fs::path script = dir / "zabrncfg";
    std::ofstream(script) << "#!/bin/sh\necho started > \"" << (dir / "started").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    Form().ToolButton_Settings->trigger();
    EXPECT_TRUE(PumpUntil([&] { return fs::exists(dir / "started"); }));
}

// The console with its engine, on the private database.
class ConsoleEngineTest : public MariaDbTest {
protected:
    void SetUp() override {
        MariaDbTest::SetUp();
        port = zabrn::test::FreeUdpPort();
    }
    void TearDown() override {
        engine.reset();
        form.reset();
    }
    // head: what the file holds before its first section.
    void Start(int save, const char* head = "") {
        std::ofstream(dir / "config.ini") << head << "[daemon]\nfilter=6\ndrop=4\nhttp=5\nport=" << port << "\nsave=" << save
                                          << "\nwanif=wan1\n[zabdb]\nconn=" << Db().AdoConnectionString() << "\n";
        form = std::make_unique<TForm1>(dir);
        engine = std::make_unique<TDataModule_DaemonApi>(*form, dir);
        engine->DataModuleCreate();
        form->AttachEngine(engine.get());
        form->show();
        ASSERT_TRUE(MessageBoxTexts(*form).empty()) << MessageBoxTexts(*form)[0];
    }
    std::vector<std::vector<std::string>> FilterRows() {
        return Db().Query("SELECT source, destination, transmitted, received, device FROM `filter` ORDER BY source");
    }

    TempDir temp{"zabrn_console"};
    const fs::path dir = temp.Path();
    int port = 0;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TDataModule_DaemonApi> engine;
};

const std::string kConn = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan connsrcip=10.0.0.5 "
                          "conndestip=8.8.4.4 ";

TEST_F(ConsoleEngineTest, ReceiveSwitchPausesProcessing) {
    Start(0);
    EXPECT_TRUE(engine->Paused);  // shown with the box unticked
    zabrn::test::SendUdp(port, kConn + "origsent=1 termsent=1");
    ASSERT_TRUE(PumpUntil([&] { return form->Records().Size() == 1; }));
    EXPECT_TRUE(engine->FilterRecs().Empty());

    form->CheckBox_AllowReceive->click();
    EXPECT_FALSE(engine->Paused);
    zabrn::test::SendUdp(port, kConn + "origsent=2 termsent=3");
    ASSERT_TRUE(PumpUntil([&] { return form->Records().Size() == 2; }));
    EXPECT_FALSE(engine->FilterRecs().Empty());
    ASSERT_NE(form->FindTotals("167772165"), nullptr);
    EXPECT_EQ(form->FindTotals("167772165")->received, 3);

    form->CheckBox_AllowReceive->click();
    EXPECT_TRUE(engine->Paused);
}

TEST_F(ConsoleEngineTest, AByteOrderMarkHidesNoSection) {
    // Its [daemon] section is read: the listener's port and the priority text of records.
    Start(0, "\xEF\xBB\xBF");
    form->CheckBox_AllowReceive->click();
    zabrn::test::SendUdp(port, kConn + "origsent=2 termsent=3");
    ASSERT_TRUE(PumpUntil([&] { return form->Records().Size() == 1; }));
    ASSERT_NE(form->FindTotals("167772165"), nullptr);
    EXPECT_EQ(form->FindTotals("167772165")->received, 3);
}

TEST_F(ConsoleEngineTest, ReplayStoresEveryLine) {
    Start(60);
    ASSERT_TRUE(engine->Timer_Save.isActive());
    form->CheckBox_ShowFilter->setChecked(false);  // lines are parsed though not shown
    const std::string line = kConn + "origsent=10 termsent=20";
    const std::string drop = "<4>2009-03-01 10:15:07 fw1 DROP: event=ruleset_drop_packet recvif=wan1 "
                             "srcip=198.51.100.7 destport=23 ipdatalen=60";
    // 2500 lines: CR LF and LF line ends, a last line without one, then Ctrl+Z.
    std::string text;
    for (int i = 0; i < 2497; ++i) text += line + (i % 2 ? "\r\n" : "\n");
    text += drop + "\r\n" + drop + "\n" + drop + "\x1A" + line + "\n";
    const fs::path file = dir / "saved.txt";
    std::ofstream(file, std::ios::binary) << text;

    QStringList filters;
    AnswerFileDialog(QString::fromStdString(file.string()), &filters);
    form->ToolButton_Parse->trigger();
    EXPECT_EQ(filters, (QStringList{"Текстовые файлы (*.txt)", "Все файлы (*)"}));
    EXPECT_TRUE(MessageBoxTexts(*form).empty());
    EXPECT_TRUE(engine->Timer_Save.isActive());
    EXPECT_TRUE(engine->FilterRecs().Empty());
    EXPECT_TRUE(form->Records().Empty());
    EXPECT_EQ(FilterRows(), (std::vector<std::vector<std::string>>{
                                {"0", "3325256711", "0", "180", "2130706433"},
                                {"167772165", "134743044", "24970", "49940", "2130706433"}}));
    // The bar stops short of the file's size by the line breaks and what follows Ctrl+Z.
    EXPECT_EQ(form->ProgressBar1->maximum(), static_cast<int>(text.size()));
    EXPECT_EQ(form->ProgressBar1->value(), static_cast<int>(2497 * line.size() + 3 * drop.size()));
    EXPECT_NE(form->FindTotals("0"), nullptr);
}

TEST_F(ConsoleEngineTest, ReplayOfTheOpenCaptureFileReadsWhatItHeld) {
    fs::create_directories(dir / "syslog");
    Start(1);  // the capture file is written every millisecond or so
    ASSERT_TRUE(engine->RawLogOpen());
    const fs::path capture = engine->RawLog().Path();
    const std::string line = kConn + "origsent=1 termsent=2";
    constexpr std::size_t kLines = 2500;
    for (std::size_t i = 0; i < kLines; ++i) engine->ProcessFilterString(line, TDataModule_DaemonApi::ConvertIp("127.0.0.1"));
    std::string held;
    for (std::size_t i = 0; i < kLines; ++i) held += line + "\r\n";
    ASSERT_TRUE(PumpUntil([&] { return ReadFile(capture) == held; }));

    // Each replayed line goes to the same file, and is written there while the replay
    // flushes; a replay that read them too would not end (the window's close stops it).
    QTimer::singleShot(std::chrono::seconds(60), form.get(), [this] { form->close(); });
    form->Replay(QString::fromStdString(capture.string()));
    EXPECT_TRUE(MessageBoxTexts(*form).empty());
    EXPECT_EQ(form->Records().Size(), kLines);
    EXPECT_EQ(Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`"),
              (std::vector<std::vector<std::string>>{{std::to_string(2 * kLines), std::to_string(4 * kLines)}}));
    engine->DataModuleDestroy();
    EXPECT_EQ(ReadFile(capture), held + held);
}

TEST_F(ConsoleEngineTest, ReplayKeepsAStoppedSaveTimerAndShowsLines) {
    Start(0);
    const fs::path empty = dir / "empty.txt";
    std::ofstream(empty).close();
    form->Replay(QString::fromStdString(empty.string()));
    EXPECT_EQ(form->ProgressBar1->value(), 0);
    EXPECT_GT(form->ProgressBar1->maximum(), form->ProgressBar1->minimum());  // not a busy bar
    EXPECT_FALSE(engine->Timer_Save.isActive());

    const fs::path file = dir / "two.txt";
    std::ofstream(file) << kConn << "origsent=1 termsent=2\n" << kConn << "origsent=1 termsent=2\n";
    form->Replay(QString::fromStdString(file.string()));
    EXPECT_FALSE(engine->Timer_Save.isActive());
    EXPECT_EQ(form->Records().Size(), 2u);
    EXPECT_EQ(FilterRows(), (std::vector<std::vector<std::string>>{{"167772165", "134743044", "2", "4", "2130706433"}}));

    // A file that cannot be opened: the error is shown, the timer stays as it was.
    form->Replay(QString::fromStdString((dir / "missing.txt").string()));
    const auto boxes = MessageBoxTexts(*form);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("missing.txt"), std::string::npos) << boxes[0];
    EXPECT_FALSE(engine->Timer_Save.isActive());
}

TEST_F(ConsoleEngineTest, ClosingDuringAReplayStopsItFirst) {
    Start(60);
    const fs::path file = dir / "saved.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 3000; ++i) out << kConn << "origsent=1 termsent=1\n";
    }
    // The window is closed the first time the replay lets it handle its events (after line
    // 1000 at the latest).
    QTimer::singleShot(0, form.get(), [this] { form->close(); });
    form->Replay(QString::fromStdString(file.string()));
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(engine->Timer_Save.isActive());
    EXPECT_TRUE(form->ToolButton_Parse->isEnabled());
    // Nothing after the close was replayed; what was replayed is written.
    const std::string replayed = std::to_string(form->Records().Size());
    EXPECT_LE(form->Records().Size(), 1000u);
    EXPECT_EQ(FilterRows(), (std::vector<std::vector<std::string>>{{"167772165", "134743044", replayed, replayed, "2130706433"}}));
}

TEST_F(ConsoleEngineTest, FailedFlushStopsTheReplayAndSaysWhere) {
    Start(60);
    const fs::path file = dir / "saved.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 1500; ++i) out << kConn << "origsent=1 termsent=1\n";
    }
    Db().Kill();
    form->Replay(QString::fromStdString(file.string()));
    Db().Restart();
    EXPECT_TRUE(engine->Timer_Save.isActive());
    // The run stopped at the first flush, after line 1000, and the box says so: the lines
    // before are counted and wait for the database, and replaying them would count them twice.
    EXPECT_EQ(form->Records().Size(), 1000u);
    const auto boxes = MessageBoxTexts(*form);
    ASSERT_EQ(boxes.size(), 1u);
    for (const std::string& part : {"The replay of " + file.string() + " stopped after line 1000: ", std::string("Can't connect"),
                                   std::string("Lines 1 to 1000 of the file are counted: their rows are kept and written "
                                               "once the database answers"),
                                   std::string("would count them twice"), std::string("only the lines after line 1000.")})
        EXPECT_NE(boxes[0].find(part), std::string::npos) << part << "\n" << boxes[0];
    // They are: the next flush writes them.
    engine->Timer_SaveTimer();
    EXPECT_EQ(Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"1000", "1000"}}));
}

TEST_F(ConsoleEngineTest, ReplayStoppedAtALaterFlushSaysWhichLinesAreWritten) {
    // The second flush fails: the lines up to the first one are in the database, the lines
    // after it are kept, and all of them would count twice if replayed again.
    Start(60);
    const fs::path file = dir / "saved.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 2500; ++i) out << kConn << "origsent=1 termsent=1\n";
    }
    Db().Exec("CREATE TRIGGER second_flush_fails BEFORE INSERT ON `filter` FOR EACH ROW "
              "IF (SELECT COUNT(*) FROM commit_marker) > 1 THEN "
              "SIGNAL SQLSTATE 'HY000' SET MESSAGE_TEXT = 'the second flush fails'; END IF");
    form->Replay(QString::fromStdString(file.string()));
    EXPECT_EQ(form->Records().Size(), 2000u);
    const auto boxes = MessageBoxTexts(*form);
    ASSERT_EQ(boxes.size(), 1u);
    for (const std::string& part :
         {std::string("stopped after line 2000: the database could not be written: "), std::string("the second flush fails"),
          std::string("Lines 1 to 1000 of the file are written to the database. Lines 1001 to 2000 of the file are "
                      "counted: their rows are kept and written once the database answers. Replaying lines 1 to "
                      "2000 again would count them twice; replay only the lines after line 2000.")})
        EXPECT_NE(boxes[0].find(part), std::string::npos) << part << "\n" << boxes[0];
    EXPECT_EQ(Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"1000", "1000"}}));
    Db().Exec("DROP TRIGGER second_flush_fails");
    engine->Timer_SaveTimer();
    EXPECT_EQ(Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"2000", "2000"}}));
}

// While a flush waits on a hanging database (its own, or one of the save timer on its way
// when the replay's comes), the window handles its events; the replay waits at its flush,
// and goes on in order once the database answers.
TEST_F(ConsoleEngineTest, WindowAnswersWhileAReplaysFlushWaitsOnTheDatabase) {
    const fs::path file = dir / "saved.txt";
    std::vector<std::string> lines;
    {
        std::ofstream out(file);
        for (int i = 1; i <= 2500; ++i) {
            lines.push_back(kConn + "origsent=" + std::to_string(i) + " termsent=1");
            out << lines.back() << "\n";
        }
    }
    const std::string live = kConn + "origsent=100000 termsent=0";
    for (const bool timerFlushOnItsWay : {false, true}) {
        SCOPED_TRACE(timerFlushOnItsWay ? "save timer's flush on its way" : "replay's flush");
        Db().ResetSchema();
        Start(60);
        Db().Freeze();
        if (timerFlushOnItsWay) {
            engine->ProcessFilterString(live, TDataModule_DaemonApi::ConvertIp("127.0.0.1"));
            ASSERT_TRUE(PumpUntil([&] { return engine->Flushing(); }));
        }
        // A timer of the window counts its ticks while the replay waits at its flush after
        // line 1000, then asks for a second replay, and lets the database go on.
        int ticks = 0;
        std::size_t secondReplay = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, form.get(), [&] {
            if (form->Records().Size() != 1000 || !engine->Flushing() || ++ticks != 20) return;
            form->Replay(QString::fromStdString(file.string()));
            secondReplay = form->Records().Size();
            Db().Thaw();
        });
        ticker.start(5);
        form->Replay(QString::fromStdString(file.string()));
        ticker.stop();
        Db().Thaw();
        EXPECT_GE(ticks, 20);
        EXPECT_EQ(secondReplay, 1000u);  // refused: the replay was under way
        EXPECT_TRUE(MessageBoxTexts(*form).empty());
        EXPECT_TRUE(Lines(form->Records()) == lines) << form->Records().Size() << " lines shown";
        // (The rows of a replay that crosses a minute fall into two minutes.)
        const std::string transmitted = std::to_string(2500 * 2501 / 2 + (timerFlushOnItsWay ? 100000 : 0));
        EXPECT_EQ(Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`"),
                  (std::vector<std::vector<std::string>>{{transmitted, "2500"}}));
        EXPECT_TRUE(engine->Timer_Save.isActive());
        TearDown();
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
