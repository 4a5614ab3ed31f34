#include "dbwriter.h"

#include "statements.h"

namespace zabrn {

void DatabaseWriter::Open() {
    connection_.Close();
    connection_.Open(connectionString_);
}

void DatabaseWriter::Execute(const std::vector<std::string>& statements) {
    odbc::Command command(connection_);
    std::string batch;
    std::size_t next = 0;
    while (next < statements.size()) {
        const std::size_t end = std::min(statements.size(), next + kBatchSize);
        batch.clear();
        for (std::size_t i = next; i < end; ++i) batch += statements[i];
        try {
            command.Execute(batch);
            next = end;
        } catch (const odbc::Error& e) {
            if (!e.DataRefused()) throw;
            // The statements before the refused one have run; go on after it.
            const std::size_t refused = next + e.StatementIndex();
            host_.ShowException(std::string("The database refused a row: ") + e.what() + " in " +
                                statements[refused]);
            next = refused + 1;
        }
    }
}

void DatabaseWriter::Flush(FilterTable& filterRecs, DnsTable& dnsRecs) {
    if (filterRecs.Empty() && dnsRecs.Empty()) return;
    std::vector<TFilterRec> filter = filterRecs.Take();
    std::vector<TDnsRec> dns = dnsRecs.Take();
    try {
        std::vector<std::string> statements;
        statements.reserve(filter.size() + dns.size());
        for (const auto& row : filter) statements.push_back(FilterStatement(row));
        for (const auto& row : dns) statements.push_back(DnsStatement(row));

        if (!connection_.IsOpen()) connection_.Open(connectionString_);
        connection_.BeginTransaction();
        Execute(statements);
        connection_.Commit();
    } catch (...) {
        try {
            if (connection_.IsOpen()) connection_.Rollback();
        } catch (...) {
            connection_.Close();  // a connection that cannot roll back is not used again
        }
        filterRecs.PutBack(std::move(filter));
        dnsRecs.PutBack(std::move(dns));
        try {
            throw;
        } catch (const odbc::Error& e) {
            if (e.ConnectionLost()) connection_.Close();
            throw;
        }
    }
}

}  // namespace zabrn
