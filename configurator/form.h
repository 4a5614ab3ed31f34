// The settings editor's window: config.ini on a settings page, a test of the database
// connection string, a restart of the collector service, and the database's applied
// schema scripts on a second page.
#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>

#include "ini.h"
#include "odbc/odbc.h"
#include "systemd/servicecontrol.h"
#include "systemd/servicestopthread.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QTableWidget;

namespace zabrn::configurator {

class TForm1 : public QWidget {
public:
    static constexpr const char* kLangSection = "zabcfg";
    static constexpr const char* kServiceName = "zabrn";

    // appDir: the folder of the executable, holding config.ini and lang.ini. control: how
    // the restart reaches the service manager (the system's systemd unless told otherwise).
    explicit TForm1(std::filesystem::path appDir, systemd::ServiceControl control = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Handlers.
    void Button_SaveClick();
    void Button_TestClick();
    void Button_RestartClick();
    void TabSheet_VersionsShow();
    void TabSheet_VersionsHide();
    // A grid's cell has changed: keeps one empty row below the grid's last filled row.
    void StringGrid_SetEditText(QTableWidget* grid);

    // Settings page.
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet_Settings = nullptr;
    QGroupBox* GroupBox_Zabdb = nullptr;
    QLabel* Label_Zabdb_Conn = nullptr;
    QLineEdit* Edit_Zabdb_Conn = nullptr;
    QPushButton* Button_Test = nullptr;
    QGroupBox* GroupBox_Merge = nullptr;
    QLabel* Label_Merge_Format = nullptr;
    QLineEdit* Edit_Merge_Format = nullptr;
    QGroupBox* GroupBox_Dns = nullptr;
    QLabel* Label_Dns_Process = nullptr;
    QLineEdit* Edit_Dns_Process = nullptr;
    QGroupBox* GroupBox_Shedule = nullptr;
    QLabel* Label_Shedule_Dns = nullptr;
    QLineEdit* Edit_Shedule_Dns = nullptr;
    QLabel* Label_Shedule_Merge = nullptr;
    QLineEdit* Edit_Shedule_Merge = nullptr;
    QPushButton* Button_Save = nullptr;
    QPushButton* Button_Restart = nullptr;
    QGroupBox* GroupBox_Daemon = nullptr;
    QLabel* Label_Syslog = nullptr;
    QLabel* Label_Daemon_Filter = nullptr;
    QLineEdit* Edit_Daemon_Filter = nullptr;
    QLabel* Label_Daemon_Http = nullptr;
    QLineEdit* Edit_Daemon_Http = nullptr;
    QLabel* Label_Daemon_Drop = nullptr;
    QLineEdit* Edit_Daemon_Drop = nullptr;
    QLabel* Label_Network = nullptr;
    QLabel* Label_Daemod_Port = nullptr;
    QLineEdit* Edit_Daemod_Port = nullptr;
    QLabel* Label_Daemon_Buffer = nullptr;
    QLineEdit* Edit_Daemon_Buffer = nullptr;
    QLabel* Label_Daemon_Save = nullptr;
    QLineEdit* Edit_Daemon_Save = nullptr;
    QLabel* Label_Interfaces = nullptr;
    QLabel* Label_Wan = nullptr;
    QTableWidget* StringGrid_Wan = nullptr;
    QLabel* Label_Daemon_Ignore = nullptr;
    QPlainTextEdit* Memo_Daemon_Ignore = nullptr;
    QLabel* Label_Daemon_WanIf = nullptr;
    QPlainTextEdit* Memo_Daemon_WanIf = nullptr;
    QLabel* Label_Sat_Ips = nullptr;
    QTableWidget* StringGrid_Sat_Ips = nullptr;

    // Versions page.
    QWidget* TabSheet_Versions = nullptr;
    QTableView* DBGrid_Versions = nullptr;

    // The database connection of the test and the versions page; closed at start.
    odbc::Connection Connection;
    // Never started here: a restart's wait on its Busy flag ends at once.
    std::unique_ptr<systemd::TServiceStopThread> StopThread;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildComponents();
    void FormCreate();
    void FormShow();
    void ShowError(const QString& text);

    std::filesystem::path appDir_;
    systemd::ServiceControl control_;
    IniFile LangIni;
    QStandardItemModel* versions_ = nullptr;  // the rows of DBGrid_Versions
    bool shown_ = false;
};

// Removes the lines of the memo that are exactly empty; lines of blanks stay.
void DeleteEmptyLines(QPlainTextEdit& memo);

}  // namespace zabrn::configurator
