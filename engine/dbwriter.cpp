#include "dbwriter.h"

#include <algorithm>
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

}  // namespace

DatabaseWriter::DatabaseWriter(EngineHost& host) : host_(host) {
    for (std::size_t i = 0; i < kConnections; ++i) connections_.push_back(std::make_unique<odbc::Connection>());
}

void DatabaseWriter::Open() {
    connections_.front()->Close();
    connections_.front()->Open(connectionString_);
}

void DatabaseWriter::Close() {
    for (auto& c : connections_) c->Close();
}

void DatabaseWriter::WritePart(odbc::Connection& connection, const std::vector<std::string>& statements,
                               Part& part) {
    for (int attempt = 1;; ++attempt) {
        part.refused.clear();
        part.committing = false;
        const bool wasOpen = connection.IsOpen();
        try {
            WriteTransaction(connection, statements, part);
            return;
        } catch (const odbc::Error& e) {
            RollBack(connection);
            const bool lost = e.ConnectionLost();
            if (lost) connection.Close();
            // Nothing of the part was written when its transaction lost a conflict with
            // another part (they write side by side and may deadlock on the unique key), or
            // when a connection that had been open turned out to be gone before the commit
            // (a server restart, an idle timeout): the part simply runs again. A commit
            // whose answer was lost is not run again.
            const bool rerun = e.Conflict() || (lost && wasOpen && !part.committing);
            if (rerun && attempt < kAttempts) continue;
            part.error = std::current_exception();
            return;
        } catch (...) {
            RollBack(connection);
            part.error = std::current_exception();
            return;
        }
    }
}

void DatabaseWriter::RollBack(odbc::Connection& connection) {
    try {
        if (connection.IsOpen()) connection.Rollback();
    } catch (...) {
        connection.Close();  // a connection that cannot roll back is not used again
    }
}

void DatabaseWriter::WriteTransaction(odbc::Connection& connection, const std::vector<std::string>& statements,
                                      Part& part) {
    if (!connection.IsOpen()) connection.Open(connectionString_);
    connection.BeginTransaction();
    odbc::Command command(connection);
    std::string batch;
    std::size_t next = part.begin;
    while (next < part.end) {
        const std::size_t end = std::min(part.end, next + kBatchSize);
        batch.clear();
        for (std::size_t i = next; i < end; ++i) batch += statements[i];
        try {
            command.Execute(batch);
            next = end;
        } catch (const odbc::Error& e) {
            const std::size_t refused = next + e.StatementIndex();
            if (!e.DataRefused() || refused >= end) throw;
            // The statements before the refused one have run; go on after it.
            part.refused.push_back(std::string("The database refused a row: ") + e.what() + " in " +
                                   statements[refused]);
            next = refused + 1;
        }
    }
    part.committing = true;
    connection.Commit();
}

std::unique_ptr<DatabaseWriter::Job> DatabaseWriter::Take(FilterTable& filterRecs, DnsTable& dnsRecs) const {
    if (filterRecs.Empty() && dnsRecs.Empty()) return nullptr;
    // Everything that may fail for want of memory is done before the rows leave the tables.
    auto job = std::make_unique<Job>();
    job->statements.reserve(filterRecs.Size() + dnsRecs.Size());
    for (const auto& row : filterRecs.Rows()) job->statements.push_back(FilterStatement(row));
    for (const auto& row : dnsRecs.Rows()) job->statements.push_back(DnsStatement(row));
    const std::size_t n = job->statements.size();
    job->parts.resize(std::clamp<std::size_t>(n / kRowsPerConnection, 1, kConnections));
    for (std::size_t i = 0; i < job->parts.size(); ++i) {
        job->parts[i].begin = n * i / job->parts.size();
        job->parts[i].end = n * (i + 1) / job->parts.size();
    }
    job->filter = filterRecs.Take();
    job->dns = dnsRecs.Take();
    return job;
}

void DatabaseWriter::Write(Job& job) {
    // The parts are written side by side, the first on this thread.
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < job.parts.size(); ++i) {
        try {
            helpers.emplace_back([&, i] { WritePart(*connections_[i], job.statements, job.parts[i]); });
        } catch (...) {
            WritePart(*connections_[i], job.statements, job.parts[i]);  // no thread to be had: write it here
        }
    }
    WritePart(*connections_[0], job.statements, job.parts[0]);
}

void DatabaseWriter::Finish(Job& job, FilterTable& filterRecs, DnsTable& dnsRecs) {
    // The rows of failed parts go back first, then the host hears of refused rows.
    std::exception_ptr failure;
    std::vector<TFilterRec> filterBack;
    std::vector<TDnsRec> dnsBack;
    for (Part& part : job.parts) {
        if (!part.error) continue;
        if (!failure) failure = part.error;
        for (std::size_t i = part.begin; i < part.end; ++i) {
            if (i < job.filter.size())
                filterBack.push_back(std::move(job.filter[i]));
            else
                dnsBack.push_back(std::move(job.dns[i - job.filter.size()]));
        }
    }
    filterRecs.PutBack(std::move(filterBack));
    dnsRecs.PutBack(std::move(dnsBack));
    ReportRefused(job, host_);
    if (failure) std::rethrow_exception(failure);
}

void DatabaseWriter::Flush(FilterTable& filterRecs, DnsTable& dnsRecs) {
    const std::unique_ptr<Job> job = Take(filterRecs, dnsRecs);
    if (!job) return;
    Write(*job);
    Finish(*job, filterRecs, dnsRecs);
}

}  // namespace zabrn
