#include "dbwriter.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "statements.h"

namespace zabrn {

namespace {

// One report to the host for all the rows of a flush that the server refused.
void ReportRefused(const DatabaseWriter::Job& job, EngineHost& host) {
    // Refused rows named in the report; the rest are counted.
    constexpr std::size_t kRefusedShown = 3;
    // A constraint or trigger may refuse hundreds of rows in one flush: one report for all
    // of them, with their number and the first few, so that a console shows one box.
    std::size_t count = 0;
    std::string shown;
    for (const DatabaseWriter::Part& part : job.parts) {
        if (part.error) continue;  // its rows, refused ones too, are pending again
        for (const auto& report : part.refused) {
            if (count++ < kRefusedShown) shown += (shown.empty() ? "" : "\n") + report;
        }
    }
    if (count == 0) return;
    std::string text = std::move(shown);
    if (count > 1) {
        text = std::to_string(count) + " rows refused by the database are left out; the first " +
               std::to_string(std::min(count, kRefusedShown)) + ":\n" + text;
    }
    try {
        host.ShowException(text);
    } catch (...) {
        // A report that cannot be made changes nothing of what was written.
    }
}

// Makes oldest the older of itself and the marker (names sort by the time they were made);
// an empty one stands for none.
void KeepOlder(std::string& oldest, const std::string& marker) {
    if (!marker.empty() && (oldest.empty() || marker < oldest)) oldest = marker;
}

}  // namespace

DatabaseWriter::DatabaseWriter(EngineHost& host, const Spool* spool) : host_(host), spool_(spool) {
    for (std::size_t i = 0; i < kConnections; ++i) connections_.push_back(std::make_unique<odbc::Connection>());
}

void DatabaseWriter::Open() {
    connections_.front()->Close();
    connections_.front()->Open(ConnectionText());
}

void DatabaseWriter::Close() {
    for (auto& c : connections_) c->Close();
}

void DatabaseWriter::LimitTimes(int seconds) {
    // Given before and after the caller's text, the limits count whichever occurrence of a
    // keyword the driver takes.
    const std::string s = std::to_string(seconds);
    timeLimits_ = ";CONN_TIMEOUT=" + s + ";READ_TIMEOUT=" + s + ";WRITE_TIMEOUT=" + s + ";";
    connectionString_ = odbc::TranslateConnectionString(connectionString_);
    Close();
}

void DatabaseWriter::ThrowIfStopping() const {
    if (stopping_) throw std::runtime_error("The write was given up at shutdown");
}

void DatabaseWriter::WritePart(odbc::Connection& connection, Part& part) {
    std::minstd_rand jitter(std::random_device{}());
    bool openedForRerun = false;  // opened just now to end the sessions left behind
    for (int attempt = 1;; ++attempt) {
        part.refused.clear();
        part.committing = false;
        const bool wasOpen = connection.IsOpen() && !std::exchange(openedForRerun, false);
        try {
            ThrowIfStopping();
            WriteTransaction(connection, part);
        } catch (const odbc::Error& e) {
            RollBack(connection);
            const bool lost = e.ConnectionLost();
            if (lost) Abandon(connection);
            // Nothing of the part was written when its transaction lost a conflict with
            // another writer (a deadlock or a lock wait given up), or when a connection that
            // had been open turned out to be gone before the commit (a server restart, an
            // idle timeout): the part simply runs again, after a short random pause that
            // lets the other writer finish. A commit whose answer was lost is not run again.
            // A network cut may have left the lost connection's session on the server,
            // holding the locks of the statements it ran, which the rerun would wait on: it is
            // ended first (a server that is not reached then is not tried once more).
            const bool rerun = e.Conflict() || (lost && wasOpen && !part.committing);
            if (rerun && attempt < kAttempts && !stopping_ && (!lost || EndAbandonedSessions(connection))) {
                if (e.Conflict())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt + jitter() % 50));
                openedForRerun = lost;
                continue;
            }
            part.error = std::current_exception();
            return;
        } catch (...) {
            RollBack(connection);
            part.error = std::current_exception();
            return;
        }
        // Committed (or found committed before): the spool file goes at once.
        if (part.file) {
            try {
                part.file->Remove();
            } catch (const std::exception& e) {
                part.removeError = e.what();
            }
        }
        return;
    }
}

void DatabaseWriter::RollBack(odbc::Connection& connection) {
    try {
        if (connection.IsOpen()) connection.Rollback();
    } catch (...) {
        Abandon(connection);  // a connection that cannot roll back is not used again
    }
}

void DatabaseWriter::Abandon(odbc::Connection& connection) {
    // Closed after a failure of the network or the server, the connection may leave its
    // session behind on the server, with an open transaction and its locks, for hours (the
    // server learns of a cut only from its keepalive or its idle limit): the next write ends
    // it before it waits on those locks.
    if (const odbc::Session* session = connection.KnownSession()) {
        std::lock_guard lock(abandonedLock_);
        abandoned_.push_back(*session);
    }
    connection.Close();
}

bool DatabaseWriter::EndAbandonedSessions(odbc::Connection& connection) {
    if (stopping_) return true;  // the stop's budget is the rows'
    std::vector<odbc::Session> sessions;
    {
        std::lock_guard lock(abandonedLock_);
        sessions.swap(abandoned_);
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        try {
            if (!connection.IsOpen()) connection.Open(ConnectionText());
            connection.EndSession(sessions[i]);
        } catch (const odbc::Error& e) {
            if (!e.ConnectionLost()) continue;  // refused: the server ends it in its own time
            // The server is not reached: these are tried again before the next write.
            if (connection.IsOpen()) Abandon(connection);
            std::lock_guard lock(abandonedLock_);
            abandoned_.insert(abandoned_.end(), sessions.begin() + static_cast<std::ptrdiff_t>(i), sessions.end());
            return false;
        }
    }
    return true;
}

void DatabaseWriter::WriteTransaction(odbc::Connection& connection, Part& part) {
    // MariaDB's errors: a duplicate key, a table that does not exist.
    constexpr long kDuplicateKey = 1062, kNoSuchTable = 1146;
    if (!connection.IsOpen()) connection.Open(ConnectionText());
    connection.AskSession();  // known before anything can leave the session behind
    connection.BeginTransaction();
    odbc::Command command(connection);
    const std::size_t filterRows = part.filter->size();
    const auto statement = [&](std::string& out, std::size_t i) {
        if (i < filterRows)
            AppendFilterStatement(out, (*part.filter)[i]);
        else
            AppendDnsStatement(out, (*part.dns)[i - filterRows]);
    };
    // The marker leads the first batch.
    if (noMarkerTable_) part.marker.clear();
    bool marking = !part.marker.empty();
    std::string batch;
    std::size_t next = part.begin;
    while (next < part.end || marking) {
        ThrowIfStopping();
        const std::size_t end = std::min(part.end, next + kBatchSize);
        const std::size_t lead = marking ? 1 : 0;
        batch.clear();
        if (marking) AppendMarkerStatement(batch, part.marker);
        for (std::size_t i = next; i < end; ++i) statement(batch, i);
        try {
            command.Execute(batch);
            next = end;
            marking = false;
        } catch (const odbc::Error& e) {
            if (lead == 1 && e.StatementIndex() == 0) {
                if (e.NativeError() == kDuplicateKey) {
                    // An earlier transaction of these rows committed: they are in. But the
                    // server shows a commit, and releases its locks, before its log is on
                    // disk. A write of this transaction's own, committed and answered, is in
                    // the log after it, and so on disk only when that commit is too.
                    batch.clear();
                    AppendMarkerStatement(batch, NewMarker());
                    command.Execute(batch);
                    part.committing = true;
                    connection.Commit();
                    return;
                }
                if (e.NativeError() != kNoSuchTable) throw;
                noMarkerTable_ = true;  // its rows are written with no marker
                part.marker.clear();
                marking = false;
                continue;
            }
            marking = false;
            const std::size_t refused = next + e.StatementIndex() - lead;
            if (!e.DataRefused() || refused >= end) throw;
            // The statements before the refused one have run; go on after it.
            std::string text;
            statement(text, refused);
            part.refused.push_back(std::string("The database refused a row: ") + e.what() + " in " + text);
            next = refused + 1;
        }
    }
    part.committing = true;
    connection.Commit();
}

std::string DatabaseWriter::OldestMarkerNeeded(const Job& job) const {
    std::string oldest = spool_ ? spool_->OldestMarker() : std::string();
    for (const Unconfirmed& u : unconfirmed_) KeepOlder(oldest, u.marker);
    for (const Unconfirmed& u : job.unconfirmed) KeepOlder(oldest, u.marker);
    for (const auto& f : job.files) KeepOlder(oldest, f->Marker());
    return oldest;
}

void DatabaseWriter::RemoveOldMarkers(odbc::Connection& connection, Job& job) {
    if (!job.sweep || noMarkerTable_ || stopping_ || !connection.IsOpen()) return;
    std::string keep = std::move(job.keepMarkersFrom);
    for (const Part& part : job.parts)
        if (part.error) KeepOlder(keep, part.marker);
    try {
        odbc::Command(connection).Execute(OldMarkersStatement(kMarkerAge, keep));
        job.swept = true;
    } catch (const odbc::Error& e) {
        // Tried again with the next flush; the markers do no harm meanwhile.
        if (e.ConnectionLost()) Abandon(connection);
    }
}

std::size_t DatabaseWriter::UnconfirmedRows() const {
    std::size_t rows = 0;
    for (const Unconfirmed& u : unconfirmed_) rows += u.Rows();
    return rows;
}

std::unique_ptr<DatabaseWriter::Job> DatabaseWriter::Take(FilterTable& filterRecs, DnsTable& dnsRecs,
                                                          std::vector<std::unique_ptr<SpoolFile>> files) {
    if (filterRecs.Empty() && dnsRecs.Empty() && files.empty() && unconfirmed_.empty()) return nullptr;
    auto job = std::make_unique<Job>();
    job->parts.reserve(kConnections);  // nothing that may fail for want of memory once the rows are out
    // Unconfirmed rows take the connections that the spool files leave, one at least for the
    // pending rows; the rest wait for the next flush.
    const std::size_t room = kConnections - 1 - std::min(files.size(), kConnections - 1);
    const std::size_t sets = std::min(room, unconfirmed_.size());
    job->unconfirmed.reserve(sets);
    std::move(unconfirmed_.begin(), unconfirmed_.begin() + static_cast<std::ptrdiff_t>(sets),
              std::back_inserter(job->unconfirmed));
    unconfirmed_.erase(unconfirmed_.begin(), unconfirmed_.begin() + static_cast<std::ptrdiff_t>(sets));
    job->files = std::move(files);
    if (!noMarkerTable_ && std::chrono::steady_clock::now() >= nextMarkerSweep_) {
        job->sweep = true;
        job->keepMarkersFrom = OldestMarkerNeeded(*job);
    }
    job->filter = filterRecs.Take();
    job->dns = dnsRecs.Take();
    return job;
}

std::unique_ptr<DatabaseWriter::Job> DatabaseWriter::Probe() {
    auto job = std::make_unique<Job>();
    job->probe = true;
    return job;
}

void DatabaseWriter::Write(Job& job) {
    if (job.probe) {
        // One part of no rows, which carries the failure to Finish.
        job.parts.assign(1, Part{});
        odbc::Connection& connection = *connections_.front();
        try {
            // An open connection may have been left by a failure that did not touch it (an
            // SQL error, another connection's loss): only the server's answer tells that it
            // is there. Lost, the connection is opened again at once (a restarted server).
            if (connection.IsOpen()) {
                try {
                    odbc::Command(connection).Execute("SELECT 1");
                    return;
                } catch (const odbc::Error& e) {
                    if (!e.ConnectionLost() || stopping_) throw;
                    connection.Close();
                }
            }
            connection.Open(ConnectionText());
        } catch (...) {
            job.parts.front().error = std::current_exception();
        }
        return;
    }
    // Sessions that earlier writes left behind may hold locks that the parts need.
    EndAbandonedSessions(*connections_[0]);
    // The parts: the pending rows split over the connections that the spool files leave,
    // then one part per spool file; each in the order of the unique keys.
    job.parts.clear();
    const std::size_t sets = job.unconfirmed.size();
    const std::size_t files = std::min(job.files.size(), kConnections - 1 - sets);
    const std::size_t n = job.filter.size() + job.dns.size();
    SortByUniqueKey(job.filter);
    SortByUniqueKey(job.dns);
    const std::size_t liveParts =
        n == 0 ? 0 : std::clamp<std::size_t>(n / kRowsPerConnection, 1, kConnections - files - sets);
    const auto addPart = [&](const std::vector<TFilterRec>& filter, const std::vector<TDnsRec>& dns,
                             std::size_t begin, std::size_t end, std::string marker) -> Part& {
        Part& part = job.parts.emplace_back();
        part.filter = &filter;
        part.dns = &dns;
        part.begin = begin;
        part.end = end;
        part.marker = std::move(marker);
        return part;
    };
    for (std::size_t i = 0; i < liveParts; ++i)
        addPart(job.filter, job.dns, n * i / liveParts, n * (i + 1) / liveParts, NewMarker());
    for (Unconfirmed& rows : job.unconfirmed)  // in key order already
        addPart(rows.filter, rows.dns, 0, rows.Rows(), rows.marker).unconfirmed = &rows;
    for (std::size_t i = 0; i < files; ++i) {
        SpoolFile& file = *job.files[i];
        SortByUniqueKey(file.filter);
        SortByUniqueKey(file.dns);
        addPart(file.filter, file.dns, 0, file.Rows(), file.Marker()).file = &file;
    }

    {
        // The parts are written side by side, the first on this thread.
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < job.parts.size(); ++i) {
            try {
                helpers.emplace_back([&, i] { WritePart(*connections_[i], job.parts[i]); });
            } catch (...) {
                WritePart(*connections_[i], job.parts[i]);  // no thread to be had: write it here
            }
        }
        if (!job.parts.empty()) WritePart(*connections_[0], job.parts[0]);
    }
    RemoveOldMarkers(*connections_[0], job);
}

std::size_t DatabaseWriter::ReleaseWritten(Job& job) {
    for (const Part& part : job.parts)
        if (!part.file && !part.unconfirmed && part.error) return 0;
    std::vector<TFilterRec> filter;
    std::vector<TDnsRec> dns;
    filter.swap(job.filter);
    dns.swap(job.dns);
    return filter.size() + dns.size();
}

std::size_t DatabaseWriter::Finish(Job& job, FilterTable& filterRecs, DnsTable& dnsRecs) {
    // The rows of failed parts go back first, then the host hears of refused rows.
    std::exception_ptr failure;
    const Part* failedFile = nullptr;
    bool pendingWritten = false;
    std::vector<TFilterRec> filterBack;
    std::vector<TDnsRec> dnsBack;
    std::size_t written = 0;
    for (Part& part : job.parts) {
        if (!part.error) {
            written += part.end - part.begin - part.refused.size();
            pendingWritten = pendingWritten || !part.file;
            continue;
        }
        if (part.file) {  // its file stays in the spool
            if (!failedFile) failedFile = &part;
            continue;
        }
        if (!failure) failure = part.error;
        if (part.unconfirmed) {  // still unconfirmed
            unconfirmed_.push_back(std::move(*part.unconfirmed));
            continue;
        }
        // A commit sent and not answered: whether these rows are in, only their marker tells.
        Unconfirmed* sent = nullptr;
        if (part.committing && !part.marker.empty()) sent = &unconfirmed_.emplace_back(Unconfirmed{part.marker, {}, {}});
        for (std::size_t i = part.begin; i < part.end; ++i) {
            if (i < job.filter.size())
                (sent ? sent->filter : filterBack).push_back(std::move(job.filter[i]));
            else
                (sent ? sent->dns : dnsBack).push_back(std::move(job.dns[i - job.filter.size()]));
        }
    }
    filterRecs.PutBack(std::move(filterBack));
    dnsRecs.PutBack(std::move(dnsBack));
    ReportRefused(job, host_);
    if (job.swept) nextMarkerSweep_ = std::chrono::steady_clock::now() + kMarkerSweep;
    if (noMarkerTable_ && !noMarkerTableTold_) {
        noMarkerTableTold_ = true;
        Tell("The database has no table commit_marker, so rows whose commit is not answered (the database or "
             "the network failing just then) are written again and may be counted twice; the setup wizard "
             "adds it (initdb/2026-12-13-commit-marker.sql)");
    }
    if (failedFile && !failure) {
        if (!pendingWritten) std::rethrow_exception(failedFile->error);  // nothing tells the database is there
        // The database took the pending rows: the fault is the spool file's. It stays, and
        // is tried again; told once for each failure.
        std::string text;
        try {
            std::rethrow_exception(failedFile->error);
        } catch (const std::exception& e) {
            text = "The spool file " + failedFile->file->Path().string() +
                   " could not be written (it is tried again): " + e.what();
        }
        if (text != lastFileFailure_) Tell(text);
        lastFileFailure_ = text;
    } else if (!failedFile && !job.probe) {
        lastFileFailure_.clear();
    }
    if (failure) std::rethrow_exception(failure);
    return written;
}

void DatabaseWriter::Tell(const std::string& text) {
    try {
        host_.ShowException(text);
    } catch (...) {
        // A report that cannot be made changes nothing of what was written.
    }
}

void DatabaseWriter::Flush(FilterTable& filterRecs, DnsTable& dnsRecs) {
    const std::unique_ptr<Job> job = Take(filterRecs, dnsRecs);
    if (!job) return;
    Write(*job);
    Finish(*job, filterRecs, dnsRecs);
}

}  // namespace zabrn
