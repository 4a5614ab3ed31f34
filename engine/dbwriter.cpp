#include "dbwriter.h"

#include <algorithm>
#include <thread>

#include "statements.h"

namespace zabrn {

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
    // Parts of one flush write side by side and may deadlock on the table's unique key; the
    // loser's transaction is rolled back and simply runs again.
    for (int attempt = 1;; ++attempt) {
        part.refused.clear();
        try {
            WriteTransaction(connection, statements, part);
            return;
        } catch (const odbc::Error& e) {
            RollBack(connection);
            if (e.Conflict() && attempt < kConflictAttempts) continue;
            if (e.ConnectionLost()) connection.Close();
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
            if (!e.DataRefused()) throw;
            // The statements before the refused one have run; go on after it.
            const std::size_t refused = next + e.StatementIndex();
            part.refused.push_back(std::string("The database refused a row: ") + e.what() + " in " +
                                   statements[refused]);
            next = refused + 1;
        }
    }
    connection.Commit();
}

void DatabaseWriter::Flush(FilterTable& filterRecs, DnsTable& dnsRecs) {
    if (filterRecs.Empty() && dnsRecs.Empty()) return;
    std::vector<TFilterRec> filter = filterRecs.Take();
    std::vector<TDnsRec> dns = dnsRecs.Take();

    std::vector<std::string> statements;
    statements.reserve(filter.size() + dns.size());
    for (const auto& row : filter) statements.push_back(FilterStatement(row));
    for (const auto& row : dns) statements.push_back(DnsStatement(row));

    const std::size_t n = statements.size();
    std::vector<Part> parts(std::clamp<std::size_t>(n / kRowsPerConnection, 1, kConnections));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].begin = n * i / parts.size();
        parts[i].end = n * (i + 1) / parts.size();
    }
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < parts.size(); ++i)
            helpers.emplace_back([&, i] { WritePart(*connections_[i], statements, parts[i]); });
        WritePart(*connections_[0], statements, parts[0]);
    }

    // Back on the engine's thread: reports go to the host, failed parts' rows back to the
    // pending tables.
    std::exception_ptr failure;
    std::vector<TFilterRec> filterBack;
    std::vector<TDnsRec> dnsBack;
    for (Part& part : parts) {
        for (const auto& report : part.refused) host_.ShowException(report);
        if (!part.error) continue;
        if (!failure) failure = part.error;
        for (std::size_t i = part.begin; i < part.end; ++i) {
            if (i < filter.size())
                filterBack.push_back(std::move(filter[i]));
            else
                dnsBack.push_back(std::move(dns[i - filter.size()]));
        }
    }
    if (!failure) return;
    filterRecs.PutBack(std::move(filterBack));
    dnsRecs.PutBack(std::move(dnsBack));
    std::rethrow_exception(failure);
}

}  // namespace zabrn
