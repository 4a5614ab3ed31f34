// The flush's speed: DatabaseWriter::Flush of 10,000 and 100,000 pending traffic rows into a
// private MariaDB server (started by the test support library: its own data dir, a loopback
// port, the real unixODBC driver manager and MariaDB Connector/ODBC).
//
//   BM_FlushNewRows       every row is new to table filter (the first flush of a minute)
//   BM_FlushExistingRows  every row exists (later flushes of the same minute: the
//                         ON DUPLICATE KEY UPDATE path)
//   BM_StatementText      building the statement texts alone, without the database
//   BM_ExecuteBatch       the flush's statements sent through odbc::Command in texts of
//                         N statements (the writer sends DatabaseWriter::kBatchSize): how the
//                         driver's cost per statement depends on the length of a text
//   BM_MultiRowInsert     the same rows as one INSERT ... VALUES (...),(...) ... ON
//                         DUPLICATE KEY UPDATE per 1000 rows, for comparison
//   BM_PendingMemory      memory of 160,000 pending rows while the database is away (each
//                         save tick's flush fails and hands them back), and what is left
//                         once that backlog is written: the process's resident size, in
//                         the counters bytes_per_row, rows_per_MB, backlog_MB, after_MB
//
// Rows per second are reported as items per second (real time: the work is the server's).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "dbwriter.h"
#include "odbc/odbc.h"
#include "pending.h"
#include "statements.h"
#include "support/test_mariadb.h"

namespace {

using zabrn::test::TestMariaDb;

struct BenchHost : zabrn::EngineHost {
    std::vector<std::string> exceptions;
    void LogError(std::string_view) override {}
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view) override {}
    void ShowException(std::string_view text) override { exceptions.emplace_back(text); }
};

// Rows as a busy minute makes them: clients of a few /24 networks, many remote parties,
// the common ports, a user name on a third of the clients.
void FillRows(zabrn::FilterTable& table, std::size_t count, const std::string& minute) {
    static const char* const kUsers[] = {"", "", "bob", "", "alice", "ivan.petrov"};
    static const std::int32_t kPorts[] = {443, 443, 443, 80, 53, 993, 22, 5222};
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint32_t>(i);
        const std::uint32_t client = 0xC0A80100u + (n % 1000) / 250 * 256 + 2 + n % 250;  // 192.168.1-4.x
        const std::uint32_t remote = 0x5D000000u + n * 37u;                              // 93.x.x.x, one per row
        const std::int32_t port = kPorts[(n / 1000) % 8];
        const std::string_view user = kUsers[(n % 1000) % 6];
        const std::int64_t transmitted = 1200 + n % 50000;
        const std::int64_t received = 5400 + n % 900000;
        table.Add({minute, client, remote, 0x7F000001u, "wan1", port, user}, transmitted,
                  received, true);
    }
}

struct Session {
    BenchHost host;
    zabrn::DatabaseWriter writer{host};
    zabrn::FilterTable filter;
    zabrn::DnsTable dns;

    Session() {
        writer.SetConnectionString(TestMariaDb::Instance().OdbcConnectionString());
        writer.Open();
    }
};

void Report(benchmark::State& state, const Session& s, std::size_t rows) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.counters["rows"] = static_cast<double>(rows);
    if (!s.host.exceptions.empty()) state.SkipWithError(s.host.exceptions.front().c_str());
}

std::size_t FilterRowCount() {
    return std::stoul(TestMariaDb::Instance().Query("SELECT COUNT(*) FROM `filter`").at(0).at(0));
}

// existing: every row is in the table already, so each statement adds to a stored row;
// otherwise the table is emptied before each flush and every row is new.
void RunFlush(benchmark::State& state, bool existing) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    TestMariaDb& db = TestMariaDb::Instance();
    db.ResetSchema();
    Session s;
    if (existing) {
        FillRows(s.filter, rows, "2009-03-01 10:15");
        s.writer.Flush(s.filter, s.dns);
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!existing) db.Exec("TRUNCATE TABLE `filter`");
        FillRows(s.filter, rows, "2009-03-01 10:15");
        state.ResumeTiming();
        s.writer.Flush(s.filter, s.dns);
    }
    if (FilterRowCount() != rows || !s.filter.Empty()) state.SkipWithError("the flush did not write every row");
    Report(state, s, rows);
}

void BM_FlushNewRows(benchmark::State& state) { RunFlush(state, false); }
void BM_FlushExistingRows(benchmark::State& state) { RunFlush(state, true); }

void BM_StatementText(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    zabrn::FilterTable table;
    FillRows(table, rows, "2009-03-01 10:15");
    const std::vector<zabrn::TFilterRec> taken = table.Take();
    for (auto _ : state) {
        std::vector<std::string> statements;
        statements.reserve(taken.size());
        for (const auto& row : taken) statements.push_back(zabrn::FilterStatement(row));
        benchmark::DoNotOptimize(statements.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// Writes 10,000 rows of one minute into a fresh schema, each iteration in one transaction,
// as texts of rowsPerText rows that build(text, rows, first, end) makes.
template <typename Build>
void WriteRowTexts(benchmark::State& state, std::size_t rowsPerText, Build build) {
    constexpr std::size_t kRows = 10000;
    TestMariaDb& db = TestMariaDb::Instance();
    db.ResetSchema();
    zabrn::FilterTable table;
    FillRows(table, kRows, "2009-03-01 10:15");
    const std::vector<zabrn::TFilterRec> rows = table.Take();
    zabrn::odbc::Connection connection;
    connection.Open(db.OdbcConnectionString());
    std::string text;
    for (auto _ : state) {
        connection.BeginTransaction();
        zabrn::odbc::Command command(connection);
        for (std::size_t i = 0; i < rows.size(); i += rowsPerText) {
            text.clear();
            build(text, rows, i, std::min(rows.size(), i + rowsPerText));
            command.Execute(text);
        }
        connection.Commit();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// The flush's statements, sent as texts of state.range(0) statements each.
void BM_ExecuteBatch(benchmark::State& state) {
    WriteRowTexts(state, static_cast<std::size_t>(state.range(0)),
                  [](std::string& text, const std::vector<zabrn::TFilterRec>& rows, std::size_t first, std::size_t end) {
                      for (std::size_t j = first; j < end; ++j) zabrn::AppendFilterStatement(text, rows[j]);
                  });
}

// The same rows and sums as one statement per 1000 rows.
void BM_MultiRowInsert(benchmark::State& state) {
    WriteRowTexts(state, 1000, [](std::string& text, const std::vector<zabrn::TFilterRec>& rows, std::size_t first,
                                  std::size_t end) {
        text = "INSERT IGNORE INTO `filter` ( `datetime`, `source`, `destination`, `transmitted`, `received`, "
               "`device`, `remoteif`, `port`, `user` ) VALUES ";
        for (std::size_t j = first; j < end; ++j) {
            const zabrn::TFilterRec& r = rows[j];
            if (j != first) text += ", ";
            text += "( ";
            zabrn::AppendSqlString(text, r.DateTime);
            text += ", " + std::to_string(r.Source) + ", " + std::to_string(r.Destination) + ", " +
                    std::to_string(r.Transmitted) + ", " + std::to_string(r.Received) + ", " +
                    std::to_string(r.Device) + ", ";
            zabrn::AppendSqlString(text, r.RemoteIf);
            text += ", " + std::to_string(r.Port) + ", ";
            zabrn::AppendSqlString(text, r.User);
            text += " )";
        }
        text += " ON DUPLICATE KEY UPDATE `transmitted` = `transmitted` + VALUES(`transmitted`), "
                "`received` = `received` + VALUES(`received`)";
    });
}

// The process's resident memory in bytes, with freed memory given back as the engine does
// after a large flush.
double ResidentBytes() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_PendingMemory(benchmark::State& state) {
    constexpr std::size_t kRows = 160000;
    TestMariaDb& db = TestMariaDb::Instance();
    db.ResetSchema();
    for (auto _ : state) {
        const double base = ResidentBytes();
        double backlog = 0, after = 0;
        {
            Session s;
            FillRows(s.filter, kRows, "2009-03-01 10:15");
            // A save tick while the database is away: the flush fails and keeps its rows.
            BenchHost awayHost;
            zabrn::DatabaseWriter away(awayHost);
            away.SetConnectionString("DSN=zabrn_nowhere");
            try {
                away.Flush(s.filter, s.dns);
            } catch (const std::exception&) {
            }
            if (s.filter.Size() != kRows) state.SkipWithError("the failed flush lost rows");
            backlog = ResidentBytes() - base;
            s.writer.Flush(s.filter, s.dns);
            if (FilterRowCount() != kRows) state.SkipWithError("the backlog was not written");
            after = ResidentBytes() - base;
        }
        state.counters["bytes_per_row"] = backlog / kRows;
        state.counters["rows_per_MB"] = kRows / (backlog / (1 << 20));
        state.counters["backlog_MB"] = backlog / (1 << 20);
        state.counters["after_MB"] = after / (1 << 20);
    }
}

BENCHMARK(BM_FlushNewRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FlushExistingRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StatementText)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteBatch)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MultiRowInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PendingMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The server comes first: unixODBC reads its data sources once per process.
    try {
        TestMariaDb::Instance();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flush_bench: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
