#include "daemonapi.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace zabrn {

TDataModule_DaemonApi::TDataModule_DaemonApi(EngineHost& host, std::filesystem::path appDir, QObject* parent)
    : QObject(parent),
      host_(host),
      appDir_(std::move(appDir)),
      database_(host, &spool_),
      parser_(host, filterRecs_, dnsRecs_),
      listener_([this](std::string_view data, std::uint32_t sender) { IdUDPServer1UDPRead(data, sender); }),
      spool_(appDir_ / "spool") {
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
        host_.ShowException(std::string("The database was not reached at start; rows are kept until it is back: ") +
                            e.what());
    }
    if (const std::size_t abandoned = spool_.RemoveAbandoned())
        Report(std::to_string(abandoned) + " unfinished spool files of a collector that ended during a write " +
                   "removed from " + spool_.Dir().string(),
               true);
    if (const std::size_t spooled = spool_.CountRows())
        Report(std::to_string(spooled) + " rows wait in the spool " + spool_.Dir().string() +
               "; the save timer writes them to the database", true);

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

void TDataModule_DaemonApi::Timer_SaveTimer(const std::function<void()>& waiting) {
    // A flush of the save timer on its way ends first, and is finished as the timer's are.
    WaitWhileWriting(waiting);
    FinishBackgroundFlush();
    if (std::unique_ptr<DatabaseWriter::Job> job = database_.Take(filterRecs_, dnsRecs_)) {
        // Written as the save timer's flushes are; while it is on its way the timer starts
        // none, and its end is left to this call.
        directFlush_ = true;
        StartWrite(std::move(job));
        WaitWhileWriting(waiting);
        job = EndWrite();
        directFlush_ = false;
        database_.Finish(*job, filterRecs_, dnsRecs_);
    }
    lastFlushFailure_.clear();
}

void TDataModule_DaemonApi::WaitWhileWriting(const std::function<void()>& waiting) {
    while (waiting && job_ && !written_) waiting();
}

std::unique_ptr<DatabaseWriter::Job> TDataModule_DaemonApi::EndWrite() {
    if (worker_.joinable()) worker_.join();
    return std::move(job_);
}

void TDataModule_DaemonApi::StartBackgroundFlush() {
    // While a flush is on its way, a tick adds nothing: the next one takes all that has
    // gathered meanwhile.
    if (job_) return;
    // While the database is away, a tick only asks whether it answers: the pending rows
    // stay in their tables (taking them all out and putting them back would rebuild the
    // tables at every tick), and an answer starts the flush that takes them.
    if (databaseAway_ && !std::exchange(databaseAnswered_, false)) {
        StartWrite(DatabaseWriter::Probe());
        return;
    }
    // Spooled rows ride along.
    std::vector<std::unique_ptr<SpoolFile>> files;
    std::vector<std::string> problems;
    while (files.size() < DatabaseWriter::kSpoolFilesPerFlush) {
        std::unique_ptr<SpoolFile> file = spool_.Take(problems);
        if (!file) break;
        if (!file->tornEnd.empty() && toldTorn_.insert(file->Path()).second)
            problems.push_back("Spool: " + file->tornEnd);
        files.push_back(std::move(file));
    }
    for (const auto& p : problems) Report(p);
    if (files.empty() && spoolWritten_ > 0) {
        const std::size_t left = spool_.WrittenLeft();
        Report((left ? "Every spooled row is written to the database: " + std::to_string(spoolWritten_) +
                           " rows; " + WrittenFilesLeft(left)
                     : "The spool is empty again: " + std::to_string(spoolWritten_) +
                           " spooled rows written to the database"),
               true);
        spoolWritten_ = 0;
    }
    std::unique_ptr<DatabaseWriter::Job> job;
    try {
        job = database_.Take(filterRecs_, dnsRecs_, std::move(files));
    } catch (const std::exception& e) {
        FlushFailed(e.what());
        return;
    }
    if (job) StartWrite(std::move(job));
}

void TDataModule_DaemonApi::StartWrite(std::unique_ptr<DatabaseWriter::Job> job) {
    // The database is written off the engine's thread, so that records keep being read
    // and parsed however long it takes; the rows that come back are merged on this thread.
    job_ = std::move(job);
    written_ = false;
    DatabaseWriter::Job* writing = job_.get();
    const std::uint64_t number = ++flushNumber_;
    try {
        worker_ = std::jthread([this, writing, number] {
            // Reading the socket cannot wait (what does not fit its queue is lost), writing
            // can: where the two share a busy core, the engine's thread goes first. The
            // threads that Write starts inherit the lower priority.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
            database_.Write(*writing);
            // Written rows are freed here, and their memory given back, rather than on the
            // engine's thread, whose stall at a save tick would grow with the rows.
            if (DatabaseWriter::ReleaseWritten(*writing) >= kTrimRows) ::malloc_trim(0);
            written_ = true;
            // A direct flush may have finished this one already and started another, or
            // finishes this one itself.
            QMetaObject::invokeMethod(
                this,
                [this, number] {
                    if (number != flushNumber_ || directFlush_) return;
                    FinishBackgroundFlush();
                    // The database is back: the save timer's flush writes now (not once the
                    // host has stopped the timer, at a stop say).
                    if (databaseAnswered_ && Timer_Save.isActive()) StartBackgroundFlush();
                },
                Qt::QueuedConnection);
        });
    } catch (const std::exception&) {
        database_.Write(*writing);  // no thread to be had: write it here
        written_ = true;
        if (!directFlush_) FinishBackgroundFlush();
    }
}

bool TDataModule_DaemonApi::WaitForWrite(std::chrono::steady_clock::time_point deadline) const {
    while (!written_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return written_;
}

void TDataModule_DaemonApi::FinishBackgroundFlush() {
    if (!job_) return;
    const std::unique_ptr<DatabaseWriter::Job> job = EndWrite();
    // Before the spool's rows are counted below, which leaves such files out.
    KeepFilesNotRemoved(*job);
    try {
        const std::size_t rows = database_.Finish(*job, filterRecs_, dnsRecs_);
        if (job->probe)
            databaseAnswered_ = true;
        else
            FlushWritten(*job, rows);
    } catch (const std::exception& e) {
        FlushFailed(e.what());
    }
    // The writing thread has freed the rows that it wrote, and given their memory back. Rows
    // handed back to the tables (or written here, without a thread) are freed by a thread of
    // their own, which gives a large flush's memory back too, so that a backlog does not
    // keep its peak: the engine's thread goes back to the socket.
    if (job->filter.size() + job->dns.size() >= kTrimRows)
        GiveBack(std::move(job->filter), std::move(job->dns));
}

void TDataModule_DaemonApi::GiveBack(std::vector<TFilterRec>&& filter, std::vector<TDnsRec>&& dns) {
    if (releaser_.joinable()) releaser_.join();
    try {
        releaser_ = std::jthread([filter = std::move(filter), dns = std::move(dns)]() mutable {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
            std::vector<TFilterRec>().swap(filter);
            std::vector<TDnsRec>().swap(dns);
            ::malloc_trim(0);
        });
    } catch (const std::exception&) {
        // No thread to be had: the rows are freed here, with the arguments.
    }
}

void TDataModule_DaemonApi::KeepFilesNotRemoved(const DatabaseWriter::Job& job) {
    for (const auto& part : job.parts) {
        if (part.removeError.empty()) continue;
        // The next files fail alike (the same folder): told for the first one only, until
        // none of them is left.
        const bool first = spool_.WrittenLeft() == 0;
        spool_.KeepWritten(*part.file);
        if (!first) continue;
        Report(part.removeError + "; its rows are written: remove it by hand" +
               (part.marker.empty() ? ", or they are written again by the next start"
                                    : " (a start finds its marker in the database and does not write "
                                      "them again)") +
               ". This collector does not write it again, and other spool files that cannot be removed after their "
               "rows are written are not told one by one");
    }
}

std::string TDataModule_DaemonApi::WrittenFilesLeft(std::size_t files) const {
    return std::to_string(files) + " spool files whose rows are written could not be removed from " +
           spool_.Dir().string() + ": remove them by hand";
}

void TDataModule_DaemonApi::FlushWritten(const DatabaseWriter::Job& job, std::size_t rows) {
    std::size_t fromSpool = 0;
    for (const auto& part : job.parts)
        if (part.file && !part.error) fromSpool += part.end - part.begin - part.refused.size();
    lastFlushFailure_.clear();
    if (!databaseAway_) {
        spoolWritten_ += fromSpool;
        return;
    }
    databaseAway_ = false;
    // This notice counts every row of the flush, spooled ones too; the spool's own notice
    // counts those written after it.
    std::string text = "The database is reachable again: " + std::to_string(rows) + " rows written";
    if (fromSpool) text += " (" + std::to_string(fromSpool) + " of them from the spool)";
    if (const std::size_t waiting = spool_.CountRows()) {
        text += "; " + std::to_string(waiting) + " rows wait in the spool " + spool_.Dir().string() +
                " and follow over the next save periods";
    } else if (fromSpool && spoolWritten_ == 0) {
        // This flush took the whole spool: no other notice follows.
        const std::size_t left = spool_.WrittenLeft();
        text += left ? "; every spooled row is written, but " + WrittenFilesLeft(left)
                     : "; the spool is empty again";
    }
    Report(text, true);
}

void TDataModule_DaemonApi::FlushFailed(const std::string& failure) {
    databaseAway_ = true;
    SpoolPending(false);
    // A database that stays away fails every tick the same way: say so once, and again
    // only when the failure changes or after a flush has succeeded.
    if (failure == lastFlushFailure_) return;
    lastFlushFailure_ = failure;
    Report("Cannot write to the database: " + failure + ". Rows are kept until it is back: " + SpoolCounts());
}

std::string TDataModule_DaemonApi::SpoolCounts() {
    return std::to_string(filterRecs_.Size() + dnsRecs_.Size() + database_.UnconfirmedRows()) + " in memory, " +
           std::to_string(spool_.CountRows()) + " in the spool " + spool_.Dir().string();
}

void TDataModule_DaemonApi::SpoolPending(bool all) {
    // Rows whose commit got no answer go first, each set into a file of its own that keeps
    // its marker. A set that the spool does not take stays; the failure is told once the
    // pending rows have been tried too, with every row that stays.
    std::optional<Spool::StoreError> failed;
    for (DatabaseWriter::Unconfirmed& rows : database_.TakeUnconfirmed()) {
        try {
            spool_.StoreMarked(rows.filter, rows.dns, rows.marker);
            spooledRows_ += rows.Rows();
        } catch (const Spool::StoreError& e) {
            database_.KeepUnconfirmed(std::move(rows));
            if (!failed) failed.emplace(e);
        }
    }
    const auto maxRows = static_cast<std::size_t>(std::max(0, settings_.maxRows));
    std::vector<TFilterRec> filter;
    if (all || filterRecs_.Size() > maxRows) {
        filter = filterRecs_.Take();
    } else {
        filter = filterRecs_.TakeOtherMinutes(parser_.Bucket());
    }
    if (filter.empty() && (!all || dnsRecs_.Empty()) && dnsRecs_.Size() <= maxRows) {
        if (failed) SpoolFailed(*failed);
        return;
    }
    std::vector<TDnsRec> dns = dnsRecs_.Take();
    try {
        spool_.Store(filter, dns);
    } catch (const Spool::StoreError& e) {
        // What reached the spool is safe; the rest stays in memory.
        spooledRows_ += e.filterStored + e.dnsStored;
        filter.erase(filter.begin(), filter.begin() + static_cast<std::ptrdiff_t>(e.filterStored));
        dns.erase(dns.begin(), dns.begin() + static_cast<std::ptrdiff_t>(e.dnsStored));
        const std::size_t kept = filter.size() + dns.size();
        filterRecs_.PutBack(std::move(filter));
        dnsRecs_.PutBack(std::move(dns));
        SpoolFailed(e, kept);
        return;
    }
    if (failed) {
        SpoolFailed(*failed);
        return;
    }
    lastSpoolFailure_.clear();
    spooledRows_ += filter.size() + dns.size();
}

void TDataModule_DaemonApi::SpoolFailed(const Spool::StoreError& e, std::size_t kept) {
    // Each try names a file of its own: the same cause is the same failure, told once.
    const std::string cause = e.code().message();
    if (lastSpoolFailure_ == cause) return;
    lastSpoolFailure_ = cause;
    Report(std::string(e.what()) + "; " + std::to_string(kept + database_.UnconfirmedRows()) +
           " rows stay in memory");
}

void TDataModule_DaemonApi::Report(const std::string& text, bool notice) {
    try {
        if (notice)
            host_.ShowNotice(text);
        else
            host_.ShowException(text);
    } catch (...) {
        // A message that cannot be shown changes nothing of the rows.
    }
}

void TDataModule_DaemonApi::DataModuleDestroy() {
    if (!created_) return;
    created_ = false;
    listener_.Deactivate();
    Timer_Save.stop();
    // The flush on its way and a last one share the stop's budget; whatever is not
    // written by then goes to the spool.
    const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
    const std::size_t spooledBefore = spooledRows_;
    if (job_ && !WaitForWrite(deadline)) {
        // The server hangs: its call ends with the connection's time limit. The rows
        // gathered meanwhile are made safe first.
        database_.SetStopping(true);
        SpoolPending(true);
    }
    FinishBackgroundFlush();
    if ((!databaseAway_ || databaseAnswered_) &&
        (!filterRecs_.Empty() || !dnsRecs_.Empty() || database_.UnconfirmedRows() != 0)) {
        database_.LimitTimes(kStopTimeLimit);
        try {
            StartWrite(database_.Take(filterRecs_, dnsRecs_));
        } catch (const std::exception& e) {
            FlushFailed(e.what());
        }
        if (job_ && !WaitForWrite(deadline)) database_.SetStopping(true);
        FinishBackgroundFlush();
    }
    SpoolPending(true);
    if (const std::size_t spooled = spooledRows_ - spooledBefore)
        Report("At shutdown " + std::to_string(spooled) + " rows could not be written to the database and are kept in "
               "the spool " + spool_.Dir().string() + "; the next start writes them", true);
    if (const std::size_t lost = filterRecs_.Size() + dnsRecs_.Size() + database_.UnconfirmedRows())
        Report("Rows not written at shutdown: " + std::to_string(lost) + " rows are lost");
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
