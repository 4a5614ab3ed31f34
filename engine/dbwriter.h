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

    // Writes every pending row, traffic rows first. Both tables are empty afterwards,
    // unless a part of the flush fails: then its rows are back in them and the error is
    // thrown. A row that the server refuses for its data can never be written; it is
    // reported to the host and left out, and the other rows are written.
    void Flush(FilterTable& filterRecs, DnsTable& dnsRecs);

    // Statements sent per round trip.
    static constexpr std::size_t kBatchSize = 50;
    // Connections that write one flush in parallel, and the least rows each one takes.
    static constexpr std::size_t kConnections = 8;
    static constexpr std::size_t kRowsPerConnection = 1000;
    // Tries of a part whose transaction could simply run again (see WritePart).
    static constexpr int kAttempts = 3;

private:
    struct Part {
        std::size_t begin = 0, end = 0;  // statement positions
        std::vector<std::string> refused;  // reports of rows the server refused
        bool committing = false;           // the commit has been sent
        std::exception_ptr error;
    };
    // Writes the parts side by side, the first on this thread; failures stay in the parts.
    void RunParts(const std::vector<std::string>& statements, std::vector<Part>& parts);
    // Writes a part in one transaction; on failure the part's error is set.
    void WritePart(odbc::Connection& connection, const std::vector<std::string>& statements, Part& part);
    void WriteTransaction(odbc::Connection& connection, const std::vector<std::string>& statements, Part& part);
    static void RollBack(odbc::Connection& connection);

    EngineHost& host_;
    std::string connectionString_;
    std::vector<std::unique_ptr<odbc::Connection>> connections_;
};

}  // namespace zabrn
