#include "daemonapi.h"

#include <stdexcept>

namespace zabrn {

TDataModule_DaemonApi::TDataModule_DaemonApi(EngineHost& host, std::filesystem::path appDir, QObject* parent)
    : QObject(parent),
      host_(host),
      appDir_(std::move(appDir)),
      database_(host),
      parser_(host, filterRecs_, dnsRecs_),
      listener_([this](std::string_view data, std::uint32_t sender) { IdUDPServer1UDPRead(data, sender); }) {
    Timer_Save.setTimerType(Qt::CoarseTimer);
    QObject::connect(&Timer_Save, &QTimer::timeout, this, [this] { StartBackgroundFlush(); });
}

TDataModule_DaemonApi::~TDataModule_DaemonApi() { DataModuleDestroy(); }

void TDataModule_DaemonApi::DataModuleCreate() {
    created_ = true;
    startedUp_ = false;
    databaseReached_ = false;
    try {
        StartUp();
        startedUp_ = true;
    } catch (const std::exception& e) {
        host_.ShowException(e.what());
    }
}

void TDataModule_DaemonApi::StartUp() {
    configIni_ = IniFile::Load(appDir_ / "config.ini");
    settings_ = ReadDaemonSettings(configIni_);
    parser_.Configure(&settings_, &configIni_, nullptr);

    // Without a connection string no row could ever be written: that is a fault of the
    // settings, not an outage, and ends the start-up here.
    if (settings_.connection.empty())
        throw std::runtime_error("No database connection string: set conn in section zabdb of " +
                                 (appDir_ / "config.ini").string() + ".");
    database_.SetConnectionString(settings_.connection);
    try {
        database_.Open();
        databaseReached_ = true;
    } catch (const std::exception& e) {
        // Collection goes on; the rows wait in memory for a flush that reaches the database.
        host_.ShowException(e.what());
    }

    if (settings_.port != 0) {
        if (settings_.port < 0 || settings_.port > 65535)
            throw std::runtime_error("Could not bind socket. Invalid port " + std::to_string(settings_.port) + ".");
        listener_.Activate(static_cast<std::uint16_t>(settings_.port), settings_.buffer);
    }

    Timer_Save.setInterval(settings_.save > 0 ? settings_.save : 0);
    if (settings_.save > 0) Timer_Save.start();

    const std::filesystem::path syslogDir = appDir_ / "syslog";
    if (std::filesystem::is_directory(syslogDir)) {
        // A captured line reaches the file within one save period (a second without one).
        rawLog_.Open(syslogDir / CaptureFile::NameFor(std::time(nullptr)),
                     std::chrono::milliseconds(settings_.save > 0 ? settings_.save : 1000));
        parser_.SetCapture(&rawLog_);
    }

    lists_ = std::make_unique<InterfaceLists>(BuildInterfaceLists(configIni_));
    parser_.Configure(&settings_, &configIni_, lists_.get());
}

void TDataModule_DaemonApi::IdUDPServer1UDPRead(std::string_view datagram, std::uint32_t sender) {
    try {
        const std::string_view text = TrimControl(datagram);
        host_.ShowSyslogLine(text);
        if (!Paused) parser_.ProcessFilterString(text, sender);
    } catch (const std::exception& e) {
        ReportDropped(e);
    }
}

void TDataModule_DaemonApi::ReportDropped(const std::exception& e) {
    // A failing host procedure (error.log not writable, say) fails for every datagram:
    // report each distinct failure once rather than once per datagram.
    if (lastDropReport_ == e.what()) return;
    lastDropReport_ = e.what();
    host_.ShowException(std::string("A received record was dropped: ") + e.what());
}

void TDataModule_DaemonApi::ProcessFilterString(std::string_view line, std::uint32_t device) {
    parser_.ProcessFilterString(line, device);
}

void TDataModule_DaemonApi::Timer_SaveTimer() {
    FinishBackgroundFlush();
    database_.Flush(filterRecs_, dnsRecs_);
    lastFlushFailure_.clear();
}

void TDataModule_DaemonApi::StartBackgroundFlush() {
    // While a flush is on its way, a tick adds nothing: the next one takes all that has
    // gathered meanwhile.
    if (job_) return;
    try {
        job_ = database_.Take(filterRecs_, dnsRecs_);
    } catch (const std::exception& e) {
        ReportFlushOutcome(e.what());
        return;
    }
    if (!job_) return;
    // The database is written off the engine's thread, so that records keep being read
    // and parsed however long it takes; the rows that come back are merged on this thread.
    DatabaseWriter::Job* job = job_.get();
    const std::uint64_t number = ++flushNumber_;
    try {
        worker_ = std::jthread([this, job, number] {
            database_.Write(*job);
            // A direct flush may have finished this one already and started another.
            QMetaObject::invokeMethod(
                this, [this, number] { if (number == flushNumber_) FinishBackgroundFlush(); },
                Qt::QueuedConnection);
        });
    } catch (const std::exception&) {
        database_.Write(*job);  // no thread to be had: write it here
        FinishBackgroundFlush();
    }
}

void TDataModule_DaemonApi::FinishBackgroundFlush() {
    if (!job_) return;
    if (worker_.joinable()) worker_.join();
    const std::unique_ptr<DatabaseWriter::Job> job = std::move(job_);
    try {
        database_.Finish(*job, filterRecs_, dnsRecs_);
        ReportFlushOutcome({});
    } catch (const std::exception& e) {
        ReportFlushOutcome(e.what());
    }
}

void TDataModule_DaemonApi::ReportFlushOutcome(const std::string& failure) {
    // A database that stays away fails every tick the same way: say so once, and again
    // only when the failure changes or after a flush has succeeded.
    if (failure == lastFlushFailure_) return;
    lastFlushFailure_ = failure;
    if (!failure.empty()) host_.ShowException(failure);
}

void TDataModule_DaemonApi::DataModuleDestroy() {
    if (!created_) return;
    created_ = false;
    listener_.Deactivate();
    Timer_Save.stop();
    try {
        Timer_SaveTimer();
    } catch (const std::exception& e) {
        host_.ShowException(std::string("Rows not written at shutdown: ") + e.what());
    }
    parser_.SetCapture(nullptr);
    try {
        rawLog_.Close();
    } catch (const std::exception& e) {
        host_.ShowException(e.what());
    }
    parser_.Configure(&settings_, &configIni_, nullptr);
    lists_.reset();
    database_.Close();
}

}  // namespace zabrn
