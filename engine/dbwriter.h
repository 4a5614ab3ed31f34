// Writes pending rows to the database: one statement per row, sent in batches inside one
// transaction per flush. A flush that fails leaves nothing half written and hands every
// row back to the pending tables; a lost connection is opened again by the next flush.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "odbc/odbc.h"
#include "pending.h"

namespace zabrn {

class DatabaseWriter {
public:
    explicit DatabaseWriter(EngineHost& host) : host_(host) {}

    void SetConnectionString(std::string connectionString) { connectionString_ = std::move(connectionString); }
    // Opens the connection. Throws odbc::Error.
    void Open();
    void Close() { connection_.Close(); }
    bool IsOpen() const { return connection_.IsOpen(); }

    // Writes every pending row, traffic rows first. Both tables are empty afterwards,
    // unless the flush fails: then the rows are back in them and the error is thrown. A row
    // that the server refuses for its data can never be written; it is reported to the
    // host and left out, and the other rows are written.
    void Flush(FilterTable& filterRecs, DnsTable& dnsRecs);

    // Statements sent per round trip.
    static constexpr std::size_t kBatchSize = 50;

private:
    void Execute(const std::vector<std::string>& statements);

    EngineHost& host_;
    std::string connectionString_;
    odbc::Connection connection_;
};

}  // namespace zabrn
