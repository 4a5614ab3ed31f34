// The collection engine: reads config.ini, listens for the firewall's syslog datagrams,
// parses them into pending rows and writes those to the database on the save timer. It
// lives on the thread of the Qt event loop that owns it; nothing in it needs a lock.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "capture.h"
#include "dbwriter.h"
#include "host.h"
#include "ini.h"
#include "parser.h"
#include "pending.h"
#include "settings.h"
#include "spool.h"
#include "udp/udp_listener.h"

namespace zabrn {

class TDataModule_DaemonApi : public QObject {
public:
    // appDir: the folder of the host's executable, holding config.ini and syslog/.
    TDataModule_DaemonApi(EngineHost& host, std::filesystem::path appDir, QObject* parent = nullptr);
    // Runs the shutdown if the host has not.
    ~TDataModule_DaemonApi() override;

    // Start-up: settings, priority texts, database connection, UDP listener, save timer,
    // capture file, interface lists. A failing step is reported to the host's
    // ShowException and ends the start-up there. A database that cannot be reached is
    // reported and tried again by the next flush; an empty connection string is a failure
    // of its step.
    void DataModuleCreate();
    // True when every step of the start-up has run (the database may still be away).
    bool StartedUp() const { return startedUp_; }
    // True when the database connection opened at start-up.
    bool DatabaseReachedAtStart() const { return databaseReached_; }
    // Shutdown: stops the listener, writes what is pending within a bounded time (see
    // kStopBudget), puts what could not be written into the spool, closes the capture file.
    void DataModuleDestroy();

    // One received datagram: shown to the host, then parsed unless paused.
    void IdUDPServer1UDPRead(std::string_view datagram, std::uint32_t sender);
    void ProcessFilterString(std::string_view line, std::uint32_t device);
    // The flush: writes every pending row before it returns (after any flush that the
    // save timer started has ended). Throws on failure, with the rows kept pending. The rows
    // are written on the thread that writes the save timer's flushes, and the timer starts
    // none meanwhile. Until the write has ended, waiting (when given) is called on this
    // thread again and again, so that a window can handle its events while the database
    // hangs; the end of a write posts an event to this thread, so waiting may wait for the
    // next event. It must neither flush nor end the engine. Without it, this thread blocks.
    // The save timer's own flushes write in the background and report their failures to
    // the host.
    void Timer_SaveTimer(const std::function<void()>& waiting = {});
    // True while a flush is on its way: the save timer's, or one of Timer_SaveTimer.
    bool Flushing() const { return job_ != nullptr; }

    // The time the shutdown gives the flush on its way, then the last flush, before the
    // rows left are spooled. A call that hangs is bounded by the connection's time limits
    // (the last flush uses kStopTimeLimit seconds).
    static constexpr std::chrono::seconds kStopBudget{15};
    static constexpr int kStopTimeLimit = 5;
    // Pending rows of a flush from which on its memory is handed back to the system.
    static constexpr std::size_t kTrimRows = 10000;
    // The nice value of the threads that write the save timer's flushes (the engine's own
    // thread keeps its value): under CPU contention all eight of them together get about a
    // tenth of the share of the thread that reads the socket (at nice 10 they took nearly
    // half of it). Their rows wait in memory meanwhile; records that the socket's queue
    // cannot hold are lost.
    static constexpr int kWriterNice = 19;

    static std::uint32_t ConvertIp(std::string_view text) { return zabrn::ConvertIp(text); }
    static std::string ConvertToIp(std::uint32_t address) { return zabrn::ConvertToIp(address); }

    // When set, received datagrams are shown but not parsed.
    bool Paused = false;
    // The flush timer; a host may stop and restart it (the console does around a replay).
    QTimer Timer_Save;

    const FilterTable& FilterRecs() const { return filterRecs_; }
    const DnsTable& DnsRecs() const { return dnsRecs_; }
    const DaemonSettings& Settings() const { return settings_; }
    const UdpListener& Listener() const { return listener_; }
    const CaptureFile& RawLog() const { return rawLog_; }
    bool RawLogOpen() const { return rawLog_.IsOpen(); }
    bool ListsBuilt() const { return lists_ != nullptr; }
    // The source of the current time for minute buckets (tests set their own).
    void SetClock(RecordParser::Clock clock) { parser_.SetClock(std::move(clock)); }

private:
    void StartUp();
    void ReportDropped(const std::exception& e);
    void StartBackgroundFlush();
    void StartWrite(std::unique_ptr<DatabaseWriter::Job> job);
    // Waits until the flush on its way has written or the deadline has passed; true when it
    // has written.
    bool WaitForWrite(std::chrono::steady_clock::time_point deadline) const;
    void FinishBackgroundFlush();
    // Calls waiting until the write on its way (the save timer's, or a direct flush's) has
    // ended.
    void WaitWhileWriting(const std::function<void()>& waiting);
    // Joins the writing thread and hands over the job it wrote.
    std::unique_ptr<DatabaseWriter::Job> EndWrite();
    // Frees the rows, and gives the memory back to the system, on a thread of lower priority.
    void GiveBack(std::vector<TFilterRec>&& filter, std::vector<TDnsRec>&& dns);
    // Tells of a flush that has written (the database back, spooled rows written).
    void FlushWritten(const DatabaseWriter::Job& job, std::size_t rows);
    // Spool files whose rows the flush wrote but that could not be removed: the spool passes
    // them over from now on, their rows are freed with the job, and the fault is told once.
    void KeepFilesNotRemoved(const DatabaseWriter::Job& job);
    // "N spool files whose rows are written could not be removed ...".
    std::string WrittenFilesLeft(std::size_t files) const;
    void FlushFailed(const std::string& failure);
    // Moves pending rows to the spool: all of them, or (when !all) the rows of finished
    // minutes and, once the current minute holds more than daemon/maxrows, that minute's
    // too. Host names go with any traffic rows, or alone once they are more than
    // daemon/maxrows. When the spool cannot be written, reports it (once for each cause)
    // and keeps the rows in memory.
    void SpoolPending(bool all);
    // Reports a spool that cannot be written, once for each cause; kept: the pending rows
    // that stay in memory for it (unconfirmed rows are counted with them).
    void SpoolFailed(const Spool::StoreError& e, std::size_t kept = 0);
    std::string SpoolCounts();
    // Tells the host of a failure, or (notice) of a change that needs no action.
    void Report(const std::string& text, bool notice = false);

    EngineHost& host_;
    std::filesystem::path appDir_;
    IniFile configIni_;
    DaemonSettings settings_;
    std::unique_ptr<InterfaceLists> lists_;
    FilterTable filterRecs_;
    DnsTable dnsRecs_;
    CaptureFile rawLog_;
    DatabaseWriter database_;
    RecordParser parser_;
    UdpListener listener_;
    std::string lastDropReport_;
    std::string lastFlushFailure_;
    std::string lastSpoolFailure_;
    // Spool files whose torn end has been told: one that cannot be written yet is taken
    // again at the next tick.
    std::set<std::filesystem::path> toldTorn_;
    // spool/ beside the program. While the database is away, the save timer's flushes move
    // the rows of finished minutes there (and the rows of the current minute beyond
    // daemon/maxrows); the shutdown moves there what it could not write. The save timer's
    // flushes write spooled rows back, a few files at a time, while the database answers.
    Spool spool_;
    bool databaseAway_ = false;     // the last flush of the save timer failed
    bool databaseAnswered_ = false;  // since then, a probe has reached it
    // Spooled rows written since the spool was last found empty, but for those that the
    // notice of the database's return counted.
    std::size_t spoolWritten_ = 0;
    std::size_t spooledRows_ = 0;   // rows this process has put into the spool
    std::atomic<bool> written_ = false;  // the worker has finished writing job_
    bool created_ = false;
    bool startedUp_ = false;
    bool databaseReached_ = false;
    std::unique_ptr<DatabaseWriter::Job> job_;  // the flush on its way
    bool directFlush_ = false;                  // it is Timer_SaveTimer's, which finishes it itself
    std::uint64_t flushNumber_ = 0;             // counts the writes started
    std::jthread worker_;                        // writes it; joined before anything it uses goes
    std::jthread releaser_;                      // frees rows handed back (GiveBack)
};

}  // namespace zabrn
