// Writes pending rows to the database: one statement per row, sent in batches. A large
// flush is split over several connections that write in parallel, each part in one
// transaction; a part that fails leaves nothing half written and hands its rows back to the
// pending tables, and a lost connection is opened again by the next flush.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "odbc/odbc.h"
#include "pending.h"

namespace zabrn {

class DatabaseWriter {
public:
    explicit DatabaseWriter(EngineHost& host);

    void SetConnectionString(std::string connectionString) { connectionString_ = std::move(connectionString); }
    // Opens the first connection (the others open when a large flush needs them). Throws
    // odbc::Error.
    void Open();
    void Close();

    struct Part {
        std::size_t begin = 0, end = 0;    // statement positions
        std::vector<std::string> refused;  // reports of rows the server refused
        bool committing = false;           // the commit has been sent
        std::exception_ptr error;
    };
    // The rows of one flush, taken out of the pending tables, with their statements.
    struct Job {
        std::vector<TFilterRec> filter;
        std::vector<TDnsRec> dns;
        std::vector<std::string> statements;  // traffic rows first, then host names
        std::vector<Part> parts;
    };

    // A flush in three steps. Take (engine thread) moves every pending row into a job, or
    // gives nullptr when there is none. Write (any thread; it touches only the job and the
    // connections) writes it. Finish (engine thread) returns the rows of failed parts to the
    // pending tables, adding them to rows of the same key, reports the rows that the server
    // refused for their data (they can never be written and are left out), and throws the
    // failure, if any.
    std::unique_ptr<Job> Take(FilterTable& filterRecs, DnsTable& dnsRecs) const;
    void Write(Job& job);
    void Finish(Job& job, FilterTable& filterRecs, DnsTable& dnsRecs);
    // All three at once.
    void Flush(FilterTable& filterRecs, DnsTable& dnsRecs);

    // Statements sent per round trip.
    static constexpr std::size_t kBatchSize = 50;
    // Connections that write one flush in parallel, and the least rows each one takes.
    static constexpr std::size_t kConnections = 8;
    static constexpr std::size_t kRowsPerConnection = 1000;
    // Tries of a part whose transaction could simply run again (see WritePart).
    static constexpr int kAttempts = 3;

private:
    // Writes a part in one transaction; on failure the part's error is set.
    void WritePart(odbc::Connection& connection, const std::vector<std::string>& statements, Part& part);
    void WriteTransaction(odbc::Connection& connection, const std::vector<std::string>& statements, Part& part);
    static void RollBack(odbc::Connection& connection);

    EngineHost& host_;
    std::string connectionString_;
    std::vector<std::unique_ptr<odbc::Connection>> connections_;
};

}  // namespace zabrn
