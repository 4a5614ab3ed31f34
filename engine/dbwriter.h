// Writes pending rows to the database: one statement per row, sent in batches. A large
// flush is split over several connections that write in parallel, each part in one
// transaction; a part that fails leaves nothing half written and hands its rows back to the
// pending tables, and a lost connection is opened again by the next flush. Spooled rows
// ride along, one spool file per part: the file is removed as soon as its part commits.
// Every part writes its rows in the order of the tables' unique keys, so that the parts of
// one flush, and other collectors writing into the same tables, wait for each other's row
// locks instead of deadlocking.
//
// Each part's transaction begins by writing a marker, a name made for its rows, into table
// commit_marker. When a commit is sent and its answer lost (the server or the connection failed
// just then), the rows may be in the database or not: they are kept with their marker, and
// their next write inserts the same marker first. The server lets that insert wait while the
// earlier transaction has not ended; if the marker is there then, the rows are in and are
// dropped (once a write of the checking transaction's own has committed: the earlier commit
// may be seen before it is on disk), otherwise they are written. A spool file's marker is its
// name, so a file whose commit went through but that was not removed is not written twice
// either. A database without that table is written with no marker (told once). Old markers
// are removed, but never one that this collector may still need: see RemoveOldMarkers.
//
// A network cut can leave the session of a closed connection on the server, its transaction
// open, for hours: every connection's session is known (its id and the server's run), and
// the next write ends the sessions of connections closed after a failure before it writes,
// as does a part run again after its connection was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "odbc/odbc.h"
#include "pending.h"
#include "spool.h"

namespace zabrn {

class DatabaseWriter {
public:
    // spool: the folder whose files the engine writes back; their markers are kept.
    explicit DatabaseWriter(EngineHost& host, const Spool* spool = nullptr);

    void SetConnectionString(std::string connectionString) { connectionString_ = std::move(connectionString); }
    // Opens the first connection (the others open when a large flush needs them). Throws
    // odbc::Error.
    void Open();
    void Close();
    // From now on connections give up connecting, and any read or write, after the given
    // seconds, whatever the connection string says; open connections are closed. For the
    // last flush at shutdown, which must end in bounded time even when the server hangs.
    void LimitTimes(int seconds);
    // While set, a write on its way stops before its next batch of statements or its next
    // try: the parts that have not committed fail, with nothing of them written.
    void SetStopping(bool stopping) { stopping_ = stopping; }

    // Rows whose transaction sent its commit and got no answer, with the marker it wrote.
    struct Unconfirmed {
        std::string marker;
        std::vector<TFilterRec> filter;
        std::vector<TDnsRec> dns;
        std::size_t Rows() const { return filter.size() + dns.size(); }
    };
    struct Part {
        const std::vector<TFilterRec>* filter = nullptr;
        const std::vector<TDnsRec>* dns = nullptr;
        std::size_t begin = 0, end = 0;    // positions in filter, then dns
        SpoolFile* file = nullptr;         // the spool file the rows come from, if any
        Unconfirmed* unconfirmed = nullptr;  // the unconfirmed rows they are, if so
        std::string marker;                // written first in the transaction; empty: none
        std::vector<std::string> refused;  // reports of rows the server refused
        bool committing = false;           // the commit has been sent
        std::string removeError;           // committed, but its spool file could not be removed
        std::exception_ptr error;
    };
    // The rows of one flush: the pending rows taken out of the tables, unconfirmed rows, and
    // spool files.
    struct Job {
        std::vector<TFilterRec> filter;
        std::vector<TDnsRec> dns;
        std::vector<Unconfirmed> unconfirmed;
        std::vector<std::unique_ptr<SpoolFile>> files;
        std::vector<Part> parts;
        bool probe = false;  // made by Probe
        // Old markers are removed after the parts, all but those whose names sort from
        // keepMarkersFrom on (empty: none is kept); swept tells that it was done.
        bool sweep = false, swept = false;
        std::string keepMarkersFrom;
    };

    // A flush in three steps. Take (engine thread) moves every pending row into a job,
    // beside unconfirmed rows and the spool files given, or gives nullptr when there is
    // nothing to write. Write (any thread; it touches only the job and the connections)
    // writes it. Finish (engine thread) returns the rows of failed parts to the pending
    // tables, adding them to rows of the same key (a failed spool file stays in the spool;
    // rows whose commit got no answer are kept unconfirmed, apart), reports the rows that the
    // server refused for their data (they can never be written and are left out), and throws
    // the failure, if any; otherwise it returns the number of rows written. A spool file that
    // fails while the pending rows are written is told, not thrown: the database is there.
    // One that is written but could not be removed is left to the caller (Part::removeError).
    std::unique_ptr<Job> Take(FilterTable& filterRecs, DnsTable& dnsRecs,
                              std::vector<std::unique_ptr<SpoolFile>> files = {});
    void Write(Job& job);
    std::size_t Finish(Job& job, FilterTable& filterRecs, DnsTable& dnsRecs);
    // While the database is away: a job without rows, whose Write asks the server over the
    // first connection (a query of no table), or opens it when it is closed or lost. Its
    // Finish throws the failure, or returns 0 once the server answers.
    static std::unique_ptr<Job> Probe();
    // After Write, on the writing thread: when every part of the pending rows has committed,
    // frees those rows (Finish needs them only to hand back the rows of failed parts), so
    // that the engine's thread does not spend a save tick freeing a large flush. Returns the
    // rows freed.
    static std::size_t ReleaseWritten(Job& job);
    // All three at once, without spool files.
    void Flush(FilterTable& filterRecs, DnsTable& dnsRecs);

    // The unconfirmed rows kept (engine thread): the next Take writes them, or the engine
    // moves them into the spool (each set with its marker) and gives back what did not fit.
    std::vector<Unconfirmed> TakeUnconfirmed() { return std::exchange(unconfirmed_, {}); }
    void KeepUnconfirmed(Unconfirmed rows) { unconfirmed_.push_back(std::move(rows)); }
    std::size_t UnconfirmedRows() const;

    // Statements sent per round trip.
    static constexpr std::size_t kBatchSize = 50;
    // Connections that write one flush in parallel, and the least rows each one takes.
    static constexpr std::size_t kConnections = 8;
    static constexpr std::size_t kRowsPerConnection = 1000;
    // Spool files written by one flush beside the pending rows.
    static constexpr std::size_t kSpoolFilesPerFlush = 4;
    // Tries of a part whose transaction could simply run again (see WritePart).
    static constexpr int kAttempts = 5;
    // Markers older than this are removed (once per kMarkerSweep), except those that this
    // collector may still need (see RemoveOldMarkers). The age is what another collector
    // writing into the same database may take to write back rows whose commit got no answer
    // (an outage or a stop that long) before this one removes their marker.
    static constexpr const char* kMarkerAge = "7 DAY";
    static constexpr std::chrono::hours kMarkerSweep{1};

private:
    // Writes a part in one transaction; on failure the part's error is set.
    void WritePart(odbc::Connection& connection, Part& part);
    // When the part's marker is there already, its rows are in: only a marker of its own is
    // committed, which tells that the earlier commit is on the server's disk too.
    void WriteTransaction(odbc::Connection& connection, Part& part);
    // The oldest marker that the rows of this collector may still need (empty: none): those
    // of its unconfirmed rows, in memory and in the job, and the names of the spool's files
    // (written back or not yet, a file whose commit went through but that could not be
    // removed, a file of a collector that has restarted).
    std::string OldestMarkerNeeded(const Job& job) const;
    // Removes the old markers that the job allows (see Job::sweep), keeping as well those of
    // the job's parts that failed. Every marker needed sorts from the oldest of them on; as
    // names begin with the time they were made, the others kept are mostly newer ones.
    void RemoveOldMarkers(odbc::Connection& connection, Job& job);
    void ThrowIfStopping() const;
    void Tell(const std::string& text);
    // The connection string with the time limits around it.
    std::string ConnectionText() const { return timeLimits_ + connectionString_ + timeLimits_; }
    void RollBack(odbc::Connection& connection);
    // Closes a connection that failed, keeping its server session to be ended.
    void Abandon(odbc::Connection& connection);
    // Ends the sessions that abandoned connections left on this server run, on the given
    // connection (opened if need be). False when the server was not reached.
    bool EndAbandonedSessions(odbc::Connection& connection);

    EngineHost& host_;
    const Spool* spool_;
    std::string connectionString_;
    std::string timeLimits_;  // ODBC settings that LimitTimes puts around the connection string
    std::atomic<bool> stopping_ = false;
    std::vector<std::unique_ptr<odbc::Connection>> connections_;
    std::string lastFileFailure_;  // the last failure of a spool file told to the host
    std::vector<Unconfirmed> unconfirmed_;
    std::mutex abandonedLock_;
    std::vector<odbc::Session> abandoned_;  // sessions of connections closed after a failure
    std::atomic<bool> noMarkerTable_ = false;  // the database has no table commit_marker
    bool noMarkerTableTold_ = false;
    std::chrono::steady_clock::time_point nextMarkerSweep_{};
};

}  // namespace zabrn
