// The console's main window: the collection engine's host in a window. It shows every
// received record, the per-client traffic totals, the requested host names and the errors,
// switches the engine's processing on and off, and replays saved syslog files.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "ini.h"
#include "recordviews.h"

class QAction;
class QCheckBox;
class QLineEdit;
class QTableView;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolBar;
class QTableWidget;
class QTableWidgetItem;

namespace zabrn {

class TDataModule_DaemonApi;

class TForm1 : public QWidget, public EngineHost {
public:
    static constexpr const char* kLangSection = "zabrnapp";

    // appDir: the folder of the executable, holding lang.ini and error.log.
    explicit TForm1(std::filesystem::path appDir, QWidget* parent = nullptr);
    ~TForm1() override;

    // The engine the window hosts; set before the window is shown.
    void AttachEngine(TDataModule_DaemonApi* engine) { engine_ = engine; }

    // The engine's host procedures.
    void LogError(std::string_view text) override;
    void ShowSyslogLine(std::string_view text) override;
    void ShowStat(std::string_view text) override;
    // The application's handler for a failure: a message box that does not stop the event
    // loop, so records keep arriving while it is open.
    void ShowException(std::string_view text) override;
    // A change that needs no action (the database back, spooled rows written): the same
    // kind of box with an information icon.
    void ShowNotice(std::string_view text) override;

    // Handlers.
    void ToolButton_ParseClick();
    void ToolButton_SaveClick();
    void ToolButton_SettingsClick();
    void CheckBox_AllowReceiveClick();
    void PageControl1Resize();
    void ListBox_SyslogDblClick();
    void Button_Syslog_FilterClick();
    // Replays a saved syslog file through the engine (the part of ToolButton_ParseClick
    // after the file is chosen).
    void Replay(const QString& fileName);
    // Writes the shown records to a file (the part of ToolButton_SaveClick after the file
    // is chosen). A failure is shown and changes nothing.
    void SaveRecords(const QString& fileName);

    // Brings the views up to date with what arrived since they were last drawn; runs by
    // itself shortly after new records, totals or errors.
    void RefreshViews();

    // The shown records, oldest first: the text view's lines, which the list is filtered
    // from and which are saved.
    const LineStore& Records() const { return records_; }
    const LineStore& HostNames() const { return hostNames_; }
    const LineStore& Errors() const { return errors_; }
    // The totals of a row of the statistics page, by its key ("0" for drops).
    struct Totals {
        std::int64_t received = 0;
        std::int64_t transmitted = 0;
    };
    const Totals* FindTotals(const std::string& key) const;

    // The file dialogs' filters ("description|pattern|..."), as lang.ini may set them.
    QString OpenDialog1_Filter = "Текстовые файлы|*.txt|Все файлы|*.*";
    QString SaveDialog1_Filter = "Текстовые файлы|*.txt|Все файлы|*.*";

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowMessageBox(QMessageBox::Icon icon, std::string_view text);
    void BuildComponents();
    void FormCreate();
    void FormShow();
    void AddTotals(const std::string& key, std::string_view received, std::string_view transmitted);
    void AddHostName(std::string_view name);
    void ScheduleRefresh();
    // The file chosen in a file dialog with the filter, or an empty text on cancel.
    QString ChooseFile(bool save, const QString& filter);

    std::filesystem::path appDir_;
    TDataModule_DaemonApi* engine_ = nullptr;
    IniFile LangIni;

    LineStore records_;
    LineStore hostNames_;
    LineStore errors_;
    std::unordered_set<std::string> hostNameKeys_;  // the names folded to lower case
    struct StatRow {
        Totals totals;
        QTableWidgetItem* received = nullptr;
        QTableWidgetItem* transmitted = nullptr;
        bool dirty = false;
    };
    std::unordered_map<std::string, StatRow> statRows_;  // by key
    std::vector<StatRow*> dirtyRows_;                    // totals not yet shown
    QTimer refresh_;

    bool replaying_ = false;
    bool closeAfterReplay_ = false;

public:
    // Components, by the names lang.ini knows them by. Null until BuildComponents makes them:
    // the window's event filter sees events while it does, and compares with them.
    QToolBar* ToolBar1 = nullptr;
    QAction* ToolButton_Parse = nullptr;
    QAction* ToolButton_Save = nullptr;
    QAction* ToolButton1 = nullptr;
    QAction* ToolButton_Settings = nullptr;
    QCheckBox* CheckBox_AllowReceive = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet_Log = nullptr;
    QCheckBox* CheckBox_ShowFilter = nullptr;
    QTabWidget* PageControl2 = nullptr;
    QWidget* TabSheet_ListBox = nullptr;
    QTableView* ListBox_Syslog = nullptr;
    RecordListModel* ListBox_SyslogModel = nullptr;
    QWidget* Panel_Syslog_Filter = nullptr;
    QLineEdit* Edit_Syslog_Filter = nullptr;
    QPushButton* Button_Syslog_Filter = nullptr;
    QWidget* TabSheet_Memo = nullptr;
    LinesView* Memo_Syslog = nullptr;
    QWidget* TabSheet_Filter = nullptr;
    QTableWidget* ListView_Filter = nullptr;
    QWidget* TabSheet_URL = nullptr;
    LinesView* Memo_URL = nullptr;
    QWidget* TabSheet_Errors = nullptr;
    LinesView* Memo_Errors = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
};

}  // namespace zabrn
