// The settings editor's real window under Qt Test (offscreen): config.ini read and written
// on real files, lang.ini captions, the grids and memos, the connection test and the
// versions page against the test run's private MariaDB, and the restart through a fake
// service manager on a private bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "form.h"
#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/test_mariadb.h"

using zabrn::configurator::TForm1;
using zabrn::test::ReadFile;
using zabrn::test::TempDir;
namespace fs = std::filesystem;

namespace {

// What a message box showed; icon stays NoIcon until a box is seen.
struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Runs the action; a modal message box that it opens is read and closed.
std::optional<Box> WithMessageBox(const std::function<void()>& action) {
    std::optional<Box> seen;
    // The timer runs on the event loop, so it only fires while the action spins a nested loop, as
    // a modal QMessageBox does; it is started before the action because the modal call returns
    // only once the box is closed.
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // Accepting the box ends its modal loop so the action can return; with several boxes the
        // last one's text is kept, and with none the result stays empty.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = Box{box->windowTitle(), box->text(), box->icon()};
            box->accept();
        }
    });
    watcher.start();
    action();
    return seen;
}

void SetCell(QTableWidget& grid, int row, int column, const QString& text) {
    // The grid takes ownership of the new item and deletes any item it replaces.
    grid.setItem(row, column, new QTableWidgetItem(text));
}

QStringList Row(const QTableWidget& grid, int row) {
    QStringList cells;
    // Only the first two columns; a cell without an item reads as an empty string, so an untouched
    // cell compares equal to "".
    for (int c = 0; c < 2; ++c) cells << (grid.item(row, c) ? grid.item(row, c)->text() : QString());
    return cells;
}

class ConfiguratorTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }

    // Binary, so "\n" stays one byte and the files compare byte for byte.
    void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
    // Waiting for exposure makes the visibility checks meaningful; an ASSERT inside this helper
    // only leaves the helper, not the test.
    void Open(zabrn::systemd::ServiceControl control = {}) {
        form = std::make_unique<TForm1>(dir, std::move(control));
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    std::string Config() const { return ReadFile(dir / "config.ini"); }

    TempDir temp{"zabrn_cfg"};
    // A reference to temp's path, valid because temp is declared, and so constructed, first.
    const fs::path& dir = temp.Path();
    std::unique_ptr<TForm1> form;
};

// The bytes the editor writes for a file that did not exist: section and key order as saved, with
// port, buffer and save given their default values.
const char kDefaults[] =
    "[zabdb]\nconn=\n[merge]\nformat=\n[dns]\nprocess=\n"
    "[daemon]\nfilter=\nhttp=\ndrop=\nport=514\nbuffer=131072\nsave=1000\nwanif=\nignore=\n";

// A file from an installation that wrote CP1251: a password, a date format, a priority
// text, two interface names that show alike (two replacement characters each), a rule
// name and an interface name.
const char kCp1251[] =
    "[zabdb]\nconn=DSN=zabrn;PWD=\xcf\xe0\xf0\xee\xeb\xfc\n[merge]\nformat=\xc4\xe0\xf2\xe0\n[dns]\nprocess=10\n"
    "[daemon]\nfilter=\xd4\xe8\xeb\xfc\xf2\xf0\nhttp=\ndrop=\nport=514\nbuffer=131072\nsave=1000\n"
    "wanif=\xc0\xc1,\xc2\xc3,\"my \xf1\xe5\xf2\xfc\"\nignore=\n"
    "[sat_ips]\n\xcf\xf0\xe0\xe2\xe8\xeb\xee=10.0.0.5\n[wan]\n1.2.3.4=\xc2\xcd\xc5\xd8\n";

// The text with each piece replaced by its counterpart.
std::string With(std::string text, std::initializer_list<std::pair<std::string, std::string>> changes) {
    // Only the first occurrence of each piece is replaced, and each piece must occur: a failed
    // find gives npos and replace throws.
    for (const auto& [from, to] : changes) text.replace(text.find(from), from.size(), to);
    return text;
}

// Every key as the editor writes it, with values that it shows otherwise: in quotes, longer
// than it shows (2,049 and 2,400 characters), a list in quotes, a list with empty items.
const std::string kAsTheyStand = [] {
    // Appends ",eth0", ",eth1", ... until the list reaches 2,400 characters, beyond what the memo
    // shows as read.
    std::string ignore = "\"lan 1\",,dmz";
    for (int i = 0; ignore.size() < 2400; ++i) ignore += ",eth" + std::to_string(i);
    return "[zabdb]\nconn=\"DSN=zabrn;PWD=a b\"\n[merge]\nformat=" + std::string(2049, 'f') +
           "\n[dns]\nprocess='10'\n[daemon]\nfilter=\"<6>\"\nhttp=\"\"\ndrop=<4>\nport=514\nbuffer=131072\nsave=1000\n"
           "wanif=\"my wan\"\nignore=" + ignore + "\n[sat_ips]\nweb_in=10.0.0.5\n[wan]\n1.2.3.4=wan1\n";
}();

}  // namespace

// Each case starts from a removed or freshly written config.ini, opens a new window, applies its
// edit, saves and compares the whole file.
TEST_F(ConfiguratorTest, LoadAndSave) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::function<void(TForm1&)> edit;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"defaults written on the first save; the hidden group is not saved", std::nullopt,
         [](TForm1& f) {
             // These fields are in the hidden schedule group; the expected text is plain
             // kDefaults, so they are not saved.
             f.Edit_Shedule_Dns->setText("03:00");
             f.Edit_Shedule_Merge->setText("04:00");
         },
         kDefaults},
        {"a file from nothing: sections in the order of the save",
         std::nullopt,
         [](TForm1& f) {
             // Both grids start empty; the save adds [sat_ips] and then [wan] after the default
             // sections.
             SetCell(*f.StringGrid_Wan, 0, 0, "203.0.113.1");
             SetCell(*f.StringGrid_Wan, 0, 1, "wan1");
             SetCell(*f.StringGrid_Sat_Ips, 0, 0, "web_in");
             SetCell(*f.StringGrid_Sat_Ips, 0, 1, "10.0.0.5");
         },
         std::string(kDefaults) + "[sat_ips]\nweb_in=10.0.0.5\n[wan]\n203.0.113.1=wan1\n"},
        {"values kept in place, missing keys at the end of their section",
         "; collector\n[wan]\n1.2.3.4=wan1\n[daemon]\nfilter= <6> \nPort=\n\n[zabdb]\nconn=DSN=zabrn\n[extra]\nkeep=1\n",
         {},
         "; collector\n[daemon]\nfilter=<6>\nport=\nhttp=\ndrop=\nbuffer=131072\nsave=1000\nwanif=\nignore=\n\n"
         "[zabdb]\nconn=DSN=zabrn\n[extra]\nkeep=1\n[merge]\nformat=\n[dns]\nprocess=\n[wan]\n1.2.3.4=wan1\n"},
        {"values that nobody changed are written back as they stand, quotes and length too", kAsTheyStand, {},
         kAsTheyStand},
        {"changed values are written as shown: quotes and the cut part go",
         kAsTheyStand,
         [](TForm1& f) {
             // Only filter, format and wanif differ in the expected text; filter loses its quotes
             // because its value changed.
             f.Edit_Daemon_Filter->setText("<7>");
             f.Edit_Zabdb_Conn->setText(f.Edit_Zabdb_Conn->text());  // the same text: unchanged
             // The edit showed 2047 of the 2049 characters, so the file gets 2047 f's and the x.
             f.Edit_Merge_Format->setText(f.Edit_Merge_Format->text() + "x");
             // The quoted "my wan" is shown as two memo lines, so with dmz it is written as
             // my,wan,dmz.
             f.Memo_Daemon_WanIf->setPlainText(f.Memo_Daemon_WanIf->toPlainText() + "\ndmz");
         },
         With(kAsTheyStand, {{"format=" + std::string(2049, 'f'), "format=" + std::string(2047, 'f') + "x"},
                             {"filter=\"<6>\"", "filter=<7>"},
                             {"wanif=\"my wan\"", "wanif=my,wan,dmz"}})},
        {"what a save wrote is what an unchanged field writes next",
         "[daemon]\nfilter=\"<6>\"\nwanif=\"a\",b\n",
         [](TForm1& f) {
             // The first save writes filter=<7> and wanif=a,b; going back to <6> is a change
             // against what was saved, so the loop's save writes <6> without the old quotes.
             f.Edit_Daemon_Filter->setText("<7>");
             f.Memo_Daemon_WanIf->appendPlainText("");  // an empty line, which the save drops
             // A save inside the edit; the loop saves a second time.
             f.Button_SaveClick();
             f.Edit_Daemon_Filter->setText("<6>");
         },
         "[daemon]\nfilter=<6>\nwanif=a,b\nhttp=\ndrop=\nport=514\nbuffer=131072\nsave=1000\nignore=\n"
         "[zabdb]\nconn=\n[merge]\nformat=\n[dns]\nprocess=\n"},
        {"empty memo lines removed, a line of blanks quoted",
         std::nullopt,
         [](TForm1& f) {
             // Empty memo lines are dropped, a line of blanks and an item with a blank and a comma
             // are quoted, and a memo of empty lines writes an empty value.
             f.Memo_Daemon_WanIf->setPlainText("wan1\n\n  \nmy wan,2\n");
             f.Memo_Daemon_Ignore->setPlainText("\n\n");
         },
         std::string(kDefaults).replace(std::string(kDefaults).find("wanif="), 6,
                                         "wanif=wan1,\"  \",\"my wan,2\"")},
        {"incomplete grid rows skipped, a repeated key shown with its one value written once",
         "[sat_ips]\nr1=10.0.0.1\nr1=10.0.0.9\nr2=10.0.0.2\n",
         [](TForm1& f) {
             // Rows 0 and 1 both show r1 with its first value and row 2 is r2; r2 without an
             // address and an address without a rule are both left out, and r1 is written once.
             SetCell(*f.StringGrid_Sat_Ips, 2, 1, "");          // r2 with no address
             SetCell(*f.StringGrid_Sat_Ips, 3, 1, "10.0.0.3");  // an address with no rule
         },
         std::string(kDefaults) + "[sat_ips]\nr1=10.0.0.1\n"},
        {"a byte-order mark: the first section behind it is read, and the mark stays",
         "\xEF\xBB\xBF[daemon]\nport=600\nfilter=6\n",
         {},
         "\xEF\xBB\xBF[daemon]\nport=600\nfilter=6\nhttp=\ndrop=\nbuffer=131072\nsave=1000\nwanif=\nignore=\n"
         "[zabdb]\nconn=\n[merge]\nformat=\n[dns]\nprocess=\n"},
        {"bytes that are not UTF-8 (CP1251) are written back as read where nothing was changed",
         kCp1251,
         [](TForm1& f) { f.Edit_Daemod_Port->setText("600"); },
         std::string(kCp1251).replace(std::string(kCp1251).find("port=514"), 8, "port=600")},
        {"a value that was changed is written as typed, the others as read",
         kCp1251,
         [](TForm1& f) {
             // The changed filter and WAN cell are written as typed (UTF-8); in the memo, the
             // items that were read keep their CP1251 bytes and quotes, and dmz is added in front.
             f.Edit_Daemon_Filter->setText("Фильтр");
             f.StringGrid_Wan->item(0, 1)->setText("wan1");
             f.Memo_Daemon_WanIf->setPlainText("dmz\n" + f.Memo_Daemon_WanIf->toPlainText());
         },
         "[zabdb]\nconn=DSN=zabrn;PWD=\xcf\xe0\xf0\xee\xeb\xfc\n[merge]\nformat=\xc4\xe0\xf2\xe0\n[dns]\nprocess=10\n"
         "[daemon]\nfilter=Фильтр\nhttp=\ndrop=\nport=514\nbuffer=131072\nsave=1000\n"
         "wanif=dmz,\xc0\xc1,\xc2\xc3,\"my \xf1\xe5\xf2\xfc\"\nignore=\n"
         "[sat_ips]\n\xcf\xf0\xe0\xe2\xe8\xeb\xee=10.0.0.5\n[wan]\n1.2.3.4=wan1\n"},
        {"a section written twice by hand: the grid shows the first, the save leaves only that",
         "[wan]\n1.2.3.4=wan1\n[daemon]\nport=1\n[wan]\n5.6.7.8=old\n",
         {},
         "[daemon]\nport=1\nfilter=\nhttp=\ndrop=\nbuffer=131072\nsave=1000\nwanif=\nignore=\n"
         "[zabdb]\nconn=\n[merge]\nformat=\n[dns]\nprocess=\n[wan]\n1.2.3.4=wan1\n"},
    };
    for (const Case& c : cases) {
        // Removed first, so a case without before really starts without a file; the window is
        // reset at the end, before the next case writes the file.
        fs::remove(dir / "config.ini");
        if (c.before) Write("config.ini", *c.before);
        Open();
        if (c.edit) c.edit(*form);
        form->Button_SaveClick();
        EXPECT_EQ(Config(), c.after) << c.name;
        form.reset();
    }
}

// Keys present but empty, missing keys, list items that are empty or quoted, a repeated grid key
// and a [wan] line without '='.
TEST_F(ConfiguratorTest, ShownValues) {
    Write("config.ini",
          "[merge]\nformat=" + std::string(2049, 'f') +
              "\n[daemon]\nfilter=\"<6>\"\nport=\nbuffer=9000\nwanif=a,,b,\nignore=\"my wan\"\n[sat_ips]\nr1=10.0.0.1\nr1=10.0.0.9\n[wan]\n1.2.3.4\n");
    Open();
    EXPECT_EQ(form->Edit_Daemod_Port->text(), "");  // present but empty: not the default
    // A given value is shown; save is absent and gets its default.
    EXPECT_EQ(form->Edit_Daemon_Buffer->text(), "9000");
    EXPECT_EQ(form->Edit_Daemon_Save->text(), "1000");
    // "a,,b," keeps its empty items: a, an empty line, b and an empty last line.
    EXPECT_EQ(form->Memo_Daemon_WanIf->toPlainText(), "a\n\nb\n");
    // Without enclosing quotes, cut at 2047 characters.
    EXPECT_EQ(form->Edit_Daemon_Filter->text(), "<6>");
    EXPECT_EQ(form->Edit_Merge_Format->text(), QString(2047, 'f'));
    // The quoted "my wan" is split at its blank into two lines.
    EXPECT_EQ(form->Memo_Daemon_Ignore->toPlainText(), "my\nwan");
    // The header row above, one row per key, one empty row below; a repeated key reads its
    // first value.
    ASSERT_EQ(form->StringGrid_Sat_Ips->rowCount(), 3);
    EXPECT_EQ(Row(*form->StringGrid_Sat_Ips, 0), (QStringList{"r1", "10.0.0.1"}));
    EXPECT_EQ(Row(*form->StringGrid_Sat_Ips, 1), (QStringList{"r1", "10.0.0.1"}));
    EXPECT_EQ(Row(*form->StringGrid_Sat_Ips, 2), (QStringList{"", ""}));
    EXPECT_EQ(form->StringGrid_Wan->rowCount(), 1);
    EXPECT_FALSE(form->GroupBox_Shedule->isVisible());
    EXPECT_TRUE(form->GroupBox_Daemon->isVisible());
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Settings);
    EXPECT_EQ(form->windowTitle(), "Zabrin Configurator");
    // A fixed size: minimum equals maximum, and the title bar offers no maximise button.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(ConfiguratorTest, TypingIntoTheBottomRowAddsOneRow) {
    // One row read plus the empty bottom row: two rows to begin with.
    Write("config.ini", "[wan]\n1.2.3.4=wan1\n");
    Open();
    QTableWidget& grid = *form->StringGrid_Wan;
    // The editor is the last visible QLineEdit in the viewport; a failed ASSERT here only returns
    // from the lambda.
    const auto type = [&](int row, int column, const char* text) {
        // The editor opens as soon as the cell is current.
        grid.setCurrentCell(row, column);
        QLineEdit* editor = nullptr;
        for (QLineEdit* e : grid.viewport()->findChildren<QLineEdit*>())
            if (e->isVisible()) editor = e;
        ASSERT_NE(editor, nullptr);
        // Not committed yet: the grid sees each keystroke.
        QTest::keyClicks(editor, text);
    };
    ASSERT_EQ(grid.rowCount(), 2);
    type(0, 1, "2");  // not the bottom row
    EXPECT_EQ(grid.rowCount(), 2);
    // Typing into the bottom row adds one row; typing into it again (row 1, column 0) adds none,
    // and typing into the new bottom row adds the next one.
    type(1, 1, "w");
    EXPECT_EQ(grid.rowCount(), 3);
    type(1, 0, "5.6.7.8");
    EXPECT_EQ(grid.rowCount(), 3);
    type(2, 0, "9");
    EXPECT_EQ(grid.rowCount(), 4);
}

TEST_F(ConfiguratorTest, AFailedWriteStopsTheSave) {
    // Read-only: nothing is written, the error names the file.
    Write("config.ini", "[daemon]\nport=1\n");
    // No write bit for anyone, so opening the file for writing fails; the save must leave it byte
    // for byte as it was.
    fs::permissions(dir / "config.ini", fs::perms::owner_read | fs::perms::group_read);
    Open();
    std::optional<Box> box = WithMessageBox([&] { form->Button_SaveClick(); });
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text.toStdString(), "Unable to write to " + (dir / "config.ini").string());
    EXPECT_EQ(box->title, "Zabrin Configurator");
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(Config(), "[daemon]\nport=1\n");
}

// What the file cannot hold as it is: a grid key that would read back as something else,
// two grid keys that would read back as one, a line break in a value. The save stops before
// anything is written, with a message that names the rows or the field and why.
TEST_F(ConfiguratorTest, WhatCannotBeWrittenIsRefusedBeforeAnythingIsWritten) {
    // Each case sets port 600 before its edit, so a save that wrote anything would differ from
    // this text.
    const std::string before = "[daemon]\nport=1\n[sat_ips]\nold=1.1.1.1\n[wan]\n1.2.3.4=wan1\n";
    struct Case {
        std::function<void(TForm1&)> edit;
        QString message;
    };
    // Typed into the row below the one read.
    const auto sat = [](const QString& key, const QString& value) {
        return [=](TForm1& f) {
            SetCell(*f.StringGrid_Sat_Ips, 1, 0, key);
            SetCell(*f.StringGrid_Sat_Ips, 1, 1, value);
        };
    };
    const auto wan = [](const QString& key, const QString& value) {
        return [=](TForm1& f) {
            SetCell(*f.StringGrid_Wan, 1, 0, key);
            SetCell(*f.StringGrid_Wan, 1, 1, value);
        };
    };
    // No lang.ini is written, so the grids and the filter field keep their built-in captions in
    // the messages.
    const QString satRow = "row 2 of Параметры SAT: ";
    const QString wanRow = "row 2 of Соответствие адресов WAN интерфейсам: ";
    const QString satRows = "rows 1 and 2 of Параметры SAT: the keys ";
    const QString wanRows = "rows 1 and 2 of Соответствие адресов WAN интерфейсам: the keys ";
    const Case cases[] = {
        {sat("a=b", "10.0.0.1"), satRow + "the key \"a=b\" would read back as the key \"a\""},
        {sat(";c", "10.0.0.1"), satRow + "the key \";c\" would read back as a comment"},
        {sat("[d", "10.0.0.1]"), satRow + "the key \"[d\" would read back as a section header"},
        {sat("two\nlines", "10.0.0.1"), satRow + "the key \"two\nlines\" would be split across lines"},
        {wan(" ;c", "wan2"), wanRow + "the key \" ;c\" would read back as a comment"},
        {wan("\t[d ", "wan2] "), wanRow + "the key \"\t[d \" would read back as a section header"},
        {wan("5.6.7.8 =x ", "wan2"), wanRow + "the key \"5.6.7.8 =x \" would read back as the key \"5.6.7.8\""},
        {wan("  ", "wan2"), wanRow + "the key \"  \" would read back as an empty key"},
        {sat("OLD", "10.0.0.1"), satRows + "\"old\" and \"OLD\" would read back as one key"},
        {sat(" old\t", "10.0.0.1"), satRows + "\"old\" and \" old\t\" would read back as one key"},
        {wan(" 1.2.3.4", "wan2"), wanRows + "\"1.2.3.4\" and \" 1.2.3.4\" would read back as one key"},
        {sat("old", "10.0.0.9"), satRows + "\"old\" and \"old\" would read back as one key"},
        {sat("web_in", "10.0.0.1\nx"), satRow + "the value \"10.0.0.1\nx\" would be split across lines"},
        {wan("5.6.7.8", "wan\r2"), wanRow + "the value \"wan\r2\" would be split across lines"},
        {wan("5.6.7.8", "wan2\r\n"), wanRow + "the value \"wan2\r\n\" would be split across lines"},
        {[](TForm1& f) { f.Edit_Daemon_Filter->setText("<6>\n[x]"); },
         "Информация о пакетах: the value \"<6>\n[x]\" would be split across lines"},
        // Both rows typed, the lower one over a row of another key.
        {[](TForm1& f) {
             SetCell(*f.StringGrid_Wan, 0, 0, "A.b");
             SetCell(*f.StringGrid_Wan, 1, 0, "a.B");
             SetCell(*f.StringGrid_Wan, 1, 1, "wan2");
         },
         wanRows + "\"A.b\" and \"a.B\" would read back as one key"},
    };
    // The path is printed as std::filesystem gives it, followed by the reason.
    const QString prefix = QString::fromStdString("Unable to write to " + (dir / "config.ini").string() + ": ");
    for (const Case& c : cases) {
        Write("config.ini", before);
        Open();
        form->Edit_Daemod_Port->setText("600");
        c.edit(*form);
        const std::optional<Box> box = WithMessageBox([&] { form->Button_SaveClick(); });
        ASSERT_TRUE(box) << c.message.toStdString();
        EXPECT_EQ(box->text, prefix + c.message);
        EXPECT_EQ(box->icon, QMessageBox::Critical);
        EXPECT_EQ(Config(), before) << c.message.toStdString();
        form.reset();
    }
}

// The [zabrnapp] entry is ignored for the one in [zabcfg]; key names match whatever their letter
// case; an entry naming an edit does not set its text; grid headers are keyed by
// <grid>_Cells_<column> and <grid>_Columns_<column>.
TEST_F(ConfiguratorTest, LangIniCaptions) {
    Write("lang.ini",
          "[zabrnapp]\nButton_Save=other program\n"
          "[zabcfg]\n"
          "groupbox_zabdb=Database\nLabel_Wan=WAN addresses\nButton_Save=Save\nTabSheet_Versions=Versions\n"
          "Edit_Zabdb_Conn=not a caption\nStringGrid_Wan_Cells_WanIp=Address\nStringGrid_Sat_Ips_Cells_Address=Server\n"
          "DBGrid_Versions_Columns_Version=Script\n");
    Open();
    // A group box title gets one blank on each side.
    EXPECT_EQ(form->GroupBox_Zabdb->title(), " Database ");
    EXPECT_EQ(form->Label_Wan->text(), "WAN addresses");
    EXPECT_EQ(form->Button_Save->text(), "Save");
    EXPECT_EQ(form->PageControl1->tabText(1), "Versions");
    EXPECT_EQ(form->Edit_Zabdb_Conn->text(), "");
    // Controls that lang.ini does not name keep their built-in captions.
    EXPECT_EQ(form->Button_Restart->text(), "Перезапустить сервис");
    const auto header = [](QAbstractItemView* view, int column) {
        return view->model()->headerData(column, Qt::Horizontal).toString();
    };
    EXPECT_EQ(header(form->StringGrid_Wan, 0), "Address");
    EXPECT_EQ(header(form->StringGrid_Wan, 1), "Интерфейс");
    EXPECT_EQ(header(form->StringGrid_Sat_Ips, 0), "Правило");
    EXPECT_EQ(header(form->StringGrid_Sat_Ips, 1), "Server");
    EXPECT_EQ(header(form->DBGrid_Versions, 0), "Дата");
    EXPECT_EQ(header(form->DBGrid_Versions, 1), "Script");
}

namespace {

class ConfiguratorDbTest : public ConfiguratorTest {
protected:
    // The private server is shared by the whole test run; each test starts with its schema reset.
    void SetUp() override { zabrn::test::TestMariaDb::Instance().ResetSchema(); }
    static zabrn::test::TestMariaDb& Db() { return zabrn::test::TestMariaDb::Instance(); }

    // The grid's first two columns as displayed text, one list per row.
    std::vector<QStringList> Versions() const {
        std::vector<QStringList> rows;
        const QAbstractItemModel* model = form->DBGrid_Versions->model();
        for (int r = 0; r < model->rowCount(); ++r)
            rows.push_back({model->index(r, 0).data().toString(), model->index(r, 1).data().toString()});
        return rows;
    }
};

}  // namespace

TEST_F(ConfiguratorDbTest, ConnectionTest) {
    // Only the failure text is replaced; the title and the success text stay built in.
    Write("lang.ini", "[zabcfg]\nMsg_TestConn_Fail=No connection\n");
    Open();
    struct Case {
        std::string conn;
        Box box;
    };
    // ODBC and ADO strings both connect; an unknown DSN, the string with PWD=wrong appended, and
    // an empty string all give the warning.
    const Case cases[] = {
        {Db().OdbcConnectionString(), {"Проверка подключения", "Подключение выполнено успешно", QMessageBox::Information}},
        {Db().AdoConnectionString(), {"Проверка подключения", "Подключение выполнено успешно", QMessageBox::Information}},
        {"DSN=zabrn_missing", {"Проверка подключения", "No connection", QMessageBox::Warning}},
        {Db().OdbcConnectionString() + ";PWD=wrong", {"Проверка подключения", "No connection", QMessageBox::Warning}},
        {"", {"Проверка подключения", "No connection", QMessageBox::Warning}},
    };
    for (const Case& c : cases) {
        // The edit's text, saved or not.
        form->Edit_Zabdb_Conn->setText(QString::fromStdString(c.conn));
        const std::optional<Box> box = WithMessageBox([&] { form->Button_TestClick(); });
        ASSERT_TRUE(box) << c.conn;
        EXPECT_EQ(box->title, c.box.title) << c.conn;
        EXPECT_EQ(box->text, c.box.text) << c.conn;
        EXPECT_EQ(box->icon, c.box.icon) << c.conn;
        // Whatever the outcome, the test's connection is closed again.
        EXPECT_FALSE(form->Connection.IsOpen()) << c.conn;
    }
    // The test uses the edit's text and saves nothing.
    EXPECT_FALSE(fs::exists(dir / "config.ini"));
}

TEST_F(ConfiguratorDbTest, VersionsPage) {
    // Inserted out of order: the page lists newest first, date before script.
    Db().Exec("INSERT INTO `version` (`version`, `datetime`) VALUES ('base.sql', '2024-01-02 03:04:05'), "
              "('patch-2.sql', '2025-06-07 08:09:10'), ('patch-1.sql', '2024-12-31 23:59:59')");
    Open();
    form->Edit_Zabdb_Conn->setText(QString::fromStdString(Db().OdbcConnectionString()));
    form->PageControl1->setCurrentWidget(form->TabSheet_Versions);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Versions);
    EXPECT_EQ(Versions(), (std::vector<QStringList>{{"2025-06-07 08:09:10", "patch-2.sql"},
                                                    {"2024-12-31 23:59:59", "patch-1.sql"},
                                                    {"2024-01-02 03:04:05", "base.sql"}}));
    EXPECT_EQ(form->DBGrid_Versions->editTriggers(), QAbstractItemView::NoEditTriggers);

    // The page is left: its rows go. A string changed since is the one used next time,
    // though the last visit left the connection open.
    form->PageControl1->setCurrentWidget(form->TabSheet_Settings);
    EXPECT_TRUE(Versions().empty());
    form->Edit_Zabdb_Conn->setText("DSN=zabrn_missing");
    form->PageControl1->setCurrentWidget(form->TabSheet_Versions);
    // With a string that cannot connect, switching to the versions page is refused and the
    // settings page stays current.
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Settings);

    // An empty table: the titles and no rows. No table: back to the settings.
    Db().Exec("DELETE FROM `version`");
    form->Edit_Zabdb_Conn->setText(QString::fromStdString(Db().AdoConnectionString()));
    form->PageControl1->setCurrentWidget(form->TabSheet_Versions);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Versions);
    // An empty table still opens the page, with no rows.
    EXPECT_TRUE(Versions().empty());
    form->PageControl1->setCurrentWidget(form->TabSheet_Settings);
    Db().Exec("DROP TABLE `version`");
    form->PageControl1->setCurrentWidget(form->TabSheet_Versions);
    // Without the table, the page cannot be shown.
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet_Settings);
}

TEST_F(ConfiguratorTest, RestartThroughTheServiceManager) {
    zabrn::test::FakeSystemd systemd;
    zabrn::systemd::ServiceControl control;
    // The form reaches the fake manager on its private bus address instead of the system bus.
    control.connect = [address = systemd.Address()] { return zabrn::systemd::ConnectServiceManager(address); };
    Open(control);
    struct Case {
        const char* state;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"inactive", {"StopUnit zabrn.service replace", "StartUnit zabrn.service replace"}},
        {"active", {"StopUnit zabrn.service replace", "StartUnit zabrn.service replace"}},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        // Whether the unit was running or not, a restart is a stop and then a start, both in
        // replace mode, ending active; the fake records every call, so expected grows case by
        // case.
        systemd.AddUnit("zabrn.service", {.activeState = c.state, .jobReads = 2, .timeoutStopUSec = 1'000'000});
        form->Button_Restart->click();
        EXPECT_EQ(systemd.ActiveState("zabrn.service"), "active") << c.state;
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(systemd.Calls(), expected) << c.state;
    }
    // No such service: nothing happens, nothing is shown.
    zabrn::test::FakeSystemd empty;
    form.reset();
    control.connect = [address = empty.Address()] { return zabrn::systemd::ConnectServiceManager(address); };
    Open(control);
    // An unknown service on an empty manager: no message and not a single call.
    EXPECT_FALSE(WithMessageBox([&] { form->Button_Restart->click(); }));
    EXPECT_TRUE(empty.Calls().empty());
}

// A system bus that takes the connection and never answers (on a Unix socket or over TCP),
// and a manager that never answers the stop or the start: each step is given up after the connection's bound, and
// the window is back with nothing shown.
TEST_F(ConfiguratorTest, RestartGivesUpOnABusOrAManagerThatDoesNotAnswer) {
    // The connection's bound for each step: a silent bus over a Unix socket, one over TCP, and a
    // real fake that never answers StopUnit or StartUnit.
    const std::chrono::milliseconds bound(300);
    const zabrn::test::SilentBus silent, silentTcp(zabrn::test::SilentBus::Kind::Tcp);
    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("zabrn.service");
    systemd.Silence("StopUnit");
    systemd.Silence("StartUnit");
    for (const std::string& address : {silent.Address(), silentTcp.Address(), systemd.Address()}) {
        zabrn::systemd::ServiceControl control;
        control.connect = [address, bound] { return zabrn::systemd::ConnectServiceManager(address, bound); };
        form.reset();
        Open(control);
        EXPECT_FALSE(WithMessageBox([&] { form->Button_Restart->click(); })) << address;
        // After giving up, the override cursor has been taken down.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr) << address;
    }
    // Only the third address records calls: the start is still tried after the stop was given up,
    // and the unit stays inactive.
    EXPECT_EQ(systemd.Calls(),
              (std::vector<std::string>{"StopUnit zabrn.service replace", "StartUnit zabrn.service replace"}));
    EXPECT_EQ(systemd.ActiveState("zabrn.service"), "inactive");
}

int main(int argc, char** argv) {
    // The application object must exist before any test builds a window.
    QApplication app(argc, argv);
    // The private server first: unixODBC reads its configuration once per process.
    zabrn::test::TestMariaDb::Instance();
    ::testing::InitGoogleTest(&argc, argv);
    // The test run's exit status: zero only when every test passed.
    return RUN_ALL_TESTS();
}
