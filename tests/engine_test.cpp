// The engine against its real parts: config.ini in a temp folder, datagrams over loopback
// UDP, rows in the test run's private MariaDB through the ODBC driver.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemonapi.h"
#include "spool.h"
#include "errorlog.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/test_mariadb.h"
#include "support/eventloop.h"

using namespace zabrn;
using zabrn::test::FreeUdpPort;
using zabrn::test::MariaDbTest;
using zabrn::test::TempDir;
using zabrn::test::PumpUntil;
using zabrn::test::ReadFile;
namespace fs = std::filesystem;

namespace {

struct TestHost : EngineHost {
    fs::path errorLog;
    std::vector<std::string> lines, stats, exceptions;
    void LogError(std::string_view t) override { AppendErrorLog(errorLog, t); }
    void ShowSyslogLine(std::string_view t) override { lines.emplace_back(t); }
    void ShowStat(std::string_view t) override { stats.emplace_back(t); }
    void ShowException(std::string_view t) override { exceptions.emplace_back(t); }
};

const std::string kConn = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close ";
const std::string kDrop = "<4>2009-03-01 10:15:07 fw1 DROP: event=ruleset_drop_packet ";
const std::string kWeb = "<5>2009-03-01 10:15:07 fw1 WEB: event=request_url ";

class EngineTest : public MariaDbTest {
protected:
    void SetUp() override {
        MariaDbTest::SetUp();
        fs::create_directories(dir / "syslog");
        host.errorLog = dir / "error.log";
        port = FreeUdpPort();
    }
    void TearDown() override {
        engine.reset();
    }
    // conn: nullptr for the test database's ADO connection string.
    void WriteConfig(int save = 0, const char* conn = nullptr) {
        std::ofstream(dir / "config.ini")
            << "[daemon]\nfilter=6\ndrop=4\nhttp=5\nport=" << port << "\nbuffer=512\nsave=" << save
            << "\nwanif=wan1\n" << extraDaemon << "[zabdb]\nconn=" << (conn ? conn : Db().AdoConnectionString())
            << "\n[wan]\n203.0.113.1=WAN1\n";
    }
    void Start() {
        engine = std::make_unique<TDataModule_DaemonApi>(host, dir);
        engine->DataModuleCreate();
    }
    std::vector<std::vector<std::string>> FilterRows() {
        return Db().Query("SELECT DATE_FORMAT(`datetime`, '%Y-%m-%d %H:%i'), source, destination, transmitted, "
                          "received, device, remoteif, port, user FROM `filter` ORDER BY source, destination, user");
    }

    // Records of distinct rows, each with transmitted 1 and received 2.
    void Rows(int first, int count) {
        for (int i = first; i < first + count; ++i)
            engine->ProcessFilterString(kConn + "connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 "
                                                "origsent=1 termsent=2 srcusername=u" + std::to_string(i), 1);
    }
    std::string Sums() {
        const auto r = Db().Query("SELECT COUNT(*), SUM(transmitted), SUM(received) FROM `filter`");
        return r.at(0).at(0) + " " + r.at(0).at(1) + " " + r.at(0).at(2);
    }
    bool Told(const std::string& part) const {
        for (const auto& e : host.exceptions)
            if (e.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t Spooled() const { return Spool(dir / "spool").CountRows(); }
    // Spool files of three rows each (transmitted 5, received 7), none of them a pending row's.
    void StoreSpoolFiles(std::size_t files) {
        for (std::uint32_t f = 0; f < files; ++f) {
            std::vector<TFilterRec> rows;
            for (std::uint32_t i = 0; i < 3; ++i)
                rows.push_back({10 * f + i, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, ""});
            Spool(dir / "spool").Store(rows, {});
        }
    }
    // Lets the save timer write one more pending row.
    void OneMoreTick(int row) {
        Rows(row, 1);
        ASSERT_TRUE(PumpUntil([&] { return engine->FilterRecs().Empty() && !engine->Flushing(); }));
    }
    // An ODBC connection string to the test database through the given port (the server's, or
    // a relay's), whose reads and writes give up after 2 s.
    std::string ConnectionThrough(int serverPort) const {
        return "DRIVER=MariaDB;SERVER=127.0.0.1;PORT=" + std::to_string(serverPort) + ";DATABASE=" + Db().Database() +
               ";UID=" + Db().User() + ";PWD=" + Db().Password() + ";READ_TIMEOUT=2;WRITE_TIMEOUT=2";
    }
    // Starts the collector (config.ini written, through the relay) and has it write the given
    // number of parts of 1,000 rows each; their commits go through and their answers are lost.
    // Returns with the relay still dropping answers and the collector waiting for them.
    void CommitWithAnswersLost(test::TcpRelay& relay, int parts) {
        test::TestMariaDb::CommitHold hold(Db());
        Start();
        Rows(0, parts * static_cast<int>(DatabaseWriter::kRowsPerConnection));
        ASSERT_TRUE(PumpUntil([&] { return Db().SessionsRunning("COMMIT") == parts; }));
        relay.DropAnswers(true);
        hold.Release();
        ASSERT_TRUE(PumpUntil([&] { return Db().SessionsRunning("COMMIT") == 0; }));
    }
    bool AllWritten() const {
        return engine->FilterRecs().Empty() && engine->DnsRecs().Empty() && !engine->Flushing() && Spooled() == 0;
    }

    TempDir temp{"zabrn_engine"};
    const fs::path dir = temp.Path();
    std::string extraDaemon;
    int port = 0;
    TestHost host;
    // A server that fails one row's statement, not for its data, and rows enough for a flush
    // of several parts; returns how many rows were counted.
    std::size_t FeedRowsOneOfWhichFails() {
        Db().Exec("CREATE TRIGGER fail_one BEFORE INSERT ON `filter` FOR EACH ROW BEGIN "
                  "IF NEW.user = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'unavailable'; END IF; END");
        const std::size_t rows = 3 * DatabaseWriter::kRowsPerConnection;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::string user = i == rows / 2 ? "poison" : "u" + std::to_string(i);
            engine->ProcessFilterString(kConn + "connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 "
                                                "origsent=1 termsent=2 srcusername=" + user, 1);
        }
        return rows;
    }
    // The rows in memory and those in the table make all rows, each written once.
    void ExpectEachRowOnce(std::size_t rows) {
        const std::size_t kept = engine->FilterRecs().Size();
        EXPECT_EQ(Db().Query("SELECT COUNT(*), SUM(transmitted), SUM(received) FROM `filter`"),
                  (std::vector<std::vector<std::string>>{{std::to_string(rows - kept), std::to_string(rows - kept),
                                                          std::to_string(2 * (rows - kept))}}));
    }

    std::unique_ptr<TDataModule_DaemonApi> engine;
};

}  // namespace

TEST_F(EngineTest, DatagramsToRows) {
    WriteConfig();
    Start();
    ASSERT_TRUE(host.exceptions.empty()) << host.exceptions.front();
    ASSERT_TRUE(engine->Listener().Active());
    ASSERT_TRUE(engine->RawLogOpen());
    const std::string bucket(MinuteBucket().Of(std::time(nullptr)));

    const std::string conn = kConn + "connrecvif=lan conndestif=wan1 connsrcip=192.168.1.10 conndestip=8.8.8.8 "
                                     "conndestport=80 origsent=1200 termsent=53000 srcusername=o'brien\\x";
    const std::string datagrams[] = {
        conn + "\r\n",
        conn,
        kDrop + "recvif=wan1 srcip=198.51.100.7 destport=23 ipdatalen=60",
        kWeb + "connsrcip=192.168.1.10 url=example.org/index.html",
        kWeb + "connsrcip=192.168.1.10 url=example.org/other.html",
        kConn + "connrecvif=lan conndestif=wan1 connsrcip=192.168.1.10 conndestip=8.8.8.8 origsent=0 termsent=0",
        kConn + "connrecvif=lan connsrcip=192.168.1.10 conndestip=8.8.8.8 origsent=x termsent=1",
        "   ",
        std::string("<6>a\0b c d", 10),
        kConn + "connrecvif=lan connsrcip=192.168.1.10 conndestip=8.8.8.8 origsent=1 termsent=1 pad=" + std::string(600, 'x'),
    };
    for (const auto& d : datagrams) zabrn::test::SendUdp(port, d);
    // Nine datagrams fit the buffer; the oversized one is discarded unseen.
    ASSERT_TRUE(PumpUntil([&] { return host.lines.size() == 9; })) << host.lines.size();
    ASSERT_TRUE(PumpUntil([&] { return engine->Listener().Discarded() == 1; }));
    EXPECT_EQ(host.lines[0], conn);  // trimmed: CR LF gone
    EXPECT_EQ(host.lines[7], "");

    EXPECT_EQ(host.stats, (std::vector<std::string>{
                              "FILTER S=3232235786, D=134744072, T=1200, R=53000 ",
                              "FILTER S=3232235786, D=134744072, T=1200, R=53000 ",
                              "DROP D=3325256711, R=60 ",
                              "DNS example.org",
                          }));

    engine->Timer_SaveTimer();
    EXPECT_TRUE(engine->FilterRecs().Empty());
    const auto rows = FilterRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{bucket, "0", "3325256711", "0", "60", "2130706433", "wan1", "23", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{bucket, "3232235786", "134744072", "2400", "106000", "2130706433",
                                                 "wan1", "80", "o'brien\\x"}));
    EXPECT_EQ(Db().Query("SELECT hostname, client, requestdate = CURDATE() FROM dns"),
              (std::vector<std::vector<std::string>>{{"example.org", "3232235786", "1"}}));

    // error.log: one stamped line per failed or empty record, in order.
    const std::string log = ReadFile(dir / "error.log");
    std::vector<std::string> logged;
    for (std::size_t pos = 0; pos < log.size();) {
        const std::size_t end = log.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = log.substr(pos, end - pos);
        ASSERT_GT(line.size(), 20u);
        EXPECT_EQ(line[4], '.');
        EXPECT_EQ(line[13], ':');
        logged.push_back(line.substr(20));
        pos = end + 2;
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"PROCESSED_BUT_ZERO " + datagrams[5], "PROCESS " + datagrams[6],
                                                "PROCESS ", "PROCESS <6>a\\x00b c d"}));

    // The capture file holds every parsed line once it is closed.
    const fs::path capture = engine->RawLog().Path();
    engine->DataModuleDestroy();
    std::string expected;
    for (const auto& l : host.lines) expected += l + "\r\n";
    EXPECT_EQ(ReadFile(capture), expected);
}

TEST_F(EngineTest, PausedShowsButDoesNotParse) {
    WriteConfig();
    Start();
    engine->Paused = true;
    zabrn::test::SendUdp(port, kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=60");
    ASSERT_TRUE(PumpUntil([&] { return host.lines.size() == 1; }));
    EXPECT_TRUE(host.stats.empty());
    EXPECT_TRUE(engine->FilterRecs().Empty());
    const fs::path capture = engine->RawLog().Path();
    engine->DataModuleDestroy();
    EXPECT_EQ(ReadFile(capture), "");
}

TEST_F(EngineTest, CaptureFileWrittenByAnotherProgramFailsTheCaptureStep) {
    // Another program writes the capture file of every second in which this start can fall.
    const std::time_t now = std::time(nullptr);
    std::vector<std::unique_ptr<CaptureFile>> others;
    for (std::time_t t = now; t < now + 10; ++t) {
        others.push_back(std::make_unique<CaptureFile>());
        others.back()->Open(dir / "syslog" / CaptureFile::NameFor(t));
        others.back()->WriteLine("other");
    }
    WriteConfig(1000);
    Start();
    ASSERT_LT(std::time(nullptr), now + 10);
    ASSERT_EQ(host.exceptions.size(), 1u);
    EXPECT_NE(host.exceptions[0].find("another program is writing it"), std::string::npos) << host.exceptions[0];
    EXPECT_FALSE(engine->StartedUp());
    EXPECT_TRUE(engine->Listener().Active());
    EXPECT_TRUE(engine->Timer_Save.isActive());
    EXPECT_FALSE(engine->RawLogOpen());
    EXPECT_FALSE(engine->ListsBuilt());
    engine.reset();
    for (auto& other : others) {
        other->Close();
        EXPECT_EQ(ReadFile(other->Path()), "other\r\n");
    }
}

TEST_F(EngineTest, SaveTimerFlushesAndSumsAcrossFlushes) {
    WriteConfig(50);
    Start();
    ASSERT_TRUE(engine->Timer_Save.isActive());
    const std::string big = kConn + "connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 "
                                    "origsent=2000000000 termsent=-7";
    for (int i = 0; i < 3; ++i) {
        zabrn::test::SendUdp(port, big);
        ASSERT_TRUE(PumpUntil([&] { return host.stats.size() == static_cast<std::size_t>(i + 1); }));
        ASSERT_TRUE(PumpUntil([&] { return engine->FilterRecs().Empty() && !engine->Flushing(); }));
    }
    // Three flushes of one minute add up in the database, past the 32-bit range.
    const auto rows = Db().Query("SELECT SUM(transmitted), SUM(received) FROM `filter`");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"6000000000", "-21"}}));
}

TEST_F(EngineTest, RecordsKeepFlowingWhileTheDatabaseIsSlow) {
    // Another session holds table filter, so the save timer's flush waits for it.
    odbc::Connection blocker;
    blocker.Open(Db().OdbcConnectionString());
    odbc::Command(blocker).Execute("LOCK TABLES `filter` WRITE");
    WriteConfig(50);
    Start();
    const std::string drop = kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=";
    zabrn::test::SendUdp(port, drop + "60");
    ASSERT_TRUE(PumpUntil([&] { return engine->Flushing(); }));
    // Records are read and counted while that flush waits.
    zabrn::test::SendUdp(port, drop + "40");
    ASSERT_TRUE(PumpUntil([&] { return host.stats.size() == 2; }));
    EXPECT_TRUE(engine->Flushing());
    EXPECT_EQ(engine->FilterRecs().Size(), 1u);

    odbc::Command(blocker).Execute("UNLOCK TABLES");
    ASSERT_TRUE(PumpUntil([&] { return engine->FilterRecs().Empty() && !engine->Flushing(); }));
    EXPECT_EQ(Db().Query("SELECT SUM(received) FROM `filter`"), (std::vector<std::vector<std::string>>{{"100"}}));
    EXPECT_TRUE(host.exceptions.empty());
}

TEST_F(EngineTest, ShutdownWritesWhatIsPending) {
    WriteConfig();
    Start();
    engine->ProcessFilterString(kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=60", 1);
    engine->DataModuleDestroy();
    EXPECT_FALSE(engine->Listener().Active());
    EXPECT_EQ(Db().Query("SELECT received FROM `filter`"), (std::vector<std::vector<std::string>>{{"60"}}));
}

TEST_F(EngineTest, LostDatabaseKeepsRowsUntilItReturns) {
    WriteConfig();
    Start();
    const std::string rec = kConn + "connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 "
                                    "origsent=10 termsent=20";
    engine->ProcessFilterString(rec, 1);
    engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=a.example/x", 1);
    Db().Kill();
    EXPECT_THROW(engine->Timer_SaveTimer(), odbc::Error);
    EXPECT_THROW(engine->Timer_SaveTimer(), odbc::Error);  // no connection to reopen yet
    // Rows gathered meanwhile join the ones kept back.
    engine->ProcessFilterString(rec, 1);
    EXPECT_EQ(engine->FilterRecs().Size(), 1u);
    EXPECT_EQ(engine->DnsRecs().Size(), 1u);

    Db().Restart();
    engine->Timer_SaveTimer();
    EXPECT_TRUE(engine->FilterRecs().Empty());
    EXPECT_EQ(Db().Query("SELECT transmitted, received FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"20", "40"}}));
    EXPECT_EQ(Db().Query("SELECT hostname FROM dns"), (std::vector<std::vector<std::string>>{{"a.example"}}));
}

TEST_F(EngineTest, ServerRestartedBetweenFlushesIsReachedAtOnce) {
    WriteConfig();
    Start();
    Db().Kill();
    Db().Restart();
    // The connection opened at start is gone; the flush finds out and opens a new one.
    engine->ProcessFilterString(kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=60", 1);
    engine->Timer_SaveTimer();
    EXPECT_TRUE(engine->FilterRecs().Empty());
    EXPECT_EQ(Db().Query("SELECT received FROM `filter`"), (std::vector<std::vector<std::string>>{{"60"}}));
}

TEST_F(EngineTest, DatabaseDownAtStartStillCollects) {
    WriteConfig();
    Db().Kill();
    Start();
    ASSERT_EQ(host.exceptions.size(), 1u);  // the connection failure, reported
    EXPECT_TRUE(engine->Listener().Active());
    EXPECT_TRUE(engine->ListsBuilt());
    zabrn::test::SendUdp(port, kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=60");
    ASSERT_TRUE(PumpUntil([&] { return host.stats.size() == 1; }));
    Db().Restart();
    engine->Timer_SaveTimer();
    EXPECT_EQ(Db().Query("SELECT received FROM `filter`"), (std::vector<std::vector<std::string>>{{"60"}}));
}

TEST_F(EngineTest, RefusedRowsAreReportedOncePerFlushAndTheRestWritten) {
    // A server that refuses host-name rows for their data, as a constraint might.
    Db().Exec("CREATE TRIGGER refuse_dns BEFORE INSERT ON `dns` FOR EACH ROW BEGIN "
              "IF NEW.hostname LIKE 'r%' THEN SIGNAL SQLSTATE '22000' SET MESSAGE_TEXT = 'host name refused'; "
              "END IF; END");
    WriteConfig();
    Start();
    const std::string conn = kConn + "connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 "
                                     "origsent=10 termsent=20";
    // One refused row is reported as it is. Many, spread over the parallel parts of a large
    // flush, are counted in one report that names the first few.
    const std::size_t many = 2 * DatabaseWriter::kRowsPerConnection;
    for (const std::size_t refused : {std::size_t{1}, many}) {
        SCOPED_TRACE(refused);
        host.exceptions.clear();
        engine->ProcessFilterString(conn, 1);
        engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=a.example/x", 1);
        for (std::size_t i = 0; i < refused; ++i)
            engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.6 url=r" + std::to_string(i) + ".example/x", 1);
        engine->Timer_SaveTimer();
        // Refused rows can never be written: they are reported, not kept to fail again.
        EXPECT_TRUE(engine->FilterRecs().Empty());
        EXPECT_TRUE(engine->DnsRecs().Empty());
        ASSERT_EQ(host.exceptions.size(), 1u);
        const std::string& report = host.exceptions[0];
        EXPECT_NE(report.find("host name refused"), std::string::npos) << report;
        EXPECT_NE(report.find("'r0.example'"), std::string::npos) << report;
        if (refused == 1) {
            EXPECT_EQ(report.find('\n'), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.rfind(std::to_string(many) + " rows refused by the database are left out; the first 3:\n", 0),
                      0u) << report;
            // Rows are written in the order of the unique key: r0, r1, r10, r100, ...
            EXPECT_NE(report.find("'r10.example'"), std::string::npos) << report;
            EXPECT_EQ(report.find("'r2.example'"), std::string::npos) << report;
        }
    }
    EXPECT_EQ(Db().Query("SELECT SUM(transmitted) FROM `filter`"), (std::vector<std::vector<std::string>>{{"20"}}));
    EXPECT_EQ(Db().Query("SELECT hostname FROM dns"), (std::vector<std::vector<std::string>>{{"a.example"}}));
}

TEST_F(EngineTest, LargeFlushFailingInOnePartWritesEachRowOnce) {
    // The part holding the failing row is rolled back and kept, the other parts are written.
    WriteConfig();
    Start();
    const std::size_t rows = FeedRowsOneOfWhichFails();
    EXPECT_THROW(engine->Timer_SaveTimer(), odbc::Error);
    EXPECT_GT(engine->FilterRecs().Size(), 0u);
    EXPECT_LT(engine->FilterRecs().Size(), rows);
    ExpectEachRowOnce(rows);

    Db().Exec("DROP TRIGGER fail_one");
    engine->Timer_SaveTimer();
    EXPECT_TRUE(engine->FilterRecs().Empty());
    ExpectEachRowOnce(rows);
}

TEST_F(EngineTest, SaveTimerFlushFailingInOnePartKeepsItsRowsAndFreesTheWrittenOnes) {
    // The same in the save timer's flush, whose writing thread frees the rows that it wrote:
    // only the failed part's rows come back. The clock stays in one minute: a failed flush
    // moves the rows of finished minutes to the spool.
    WriteConfig(50);
    Start();
    engine->SetClock([] { return std::time_t{1765577400}; });
    const std::size_t rows = FeedRowsOneOfWhichFails();
    ASSERT_TRUE(PumpUntil([&] { return !host.exceptions.empty() && !engine->Flushing(); }));
    EXPECT_GT(engine->FilterRecs().Size(), 0u);
    EXPECT_LT(engine->FilterRecs().Size(), rows);
    ExpectEachRowOnce(rows);

    Db().Exec("DROP TRIGGER fail_one");
    ASSERT_TRUE(PumpUntil([&] { return engine->FilterRecs().Empty() && !engine->Flushing(); }));
    ExpectEachRowOnce(rows);
}

TEST_F(EngineTest, TransactionLosingAConflictRunsAgain) {
    // The first row of each session fails as a deadlock victim would.
    Db().Exec("CREATE TRIGGER conflict_once BEFORE INSERT ON `filter` FOR EACH ROW BEGIN "
              "IF @conflicted IS NULL THEN SET @conflicted = 1; "
              "SIGNAL SQLSTATE '40001' SET MESSAGE_TEXT = 'Deadlock found'; END IF; END");
    WriteConfig();
    Start();
    engine->ProcessFilterString(kDrop + "recvif=wan1 srcip=198.51.100.7 ipdatalen=60", 1);
    engine->ProcessFilterString(kDrop + "recvif=wan1 srcip=198.51.100.8 ipdatalen=40", 1);
    engine->Timer_SaveTimer();
    EXPECT_TRUE(engine->FilterRecs().Empty());
    EXPECT_EQ(Db().Query("SELECT SUM(received), COUNT(*) FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"100", "2"}}));
    EXPECT_TRUE(host.exceptions.empty());
}

TEST_F(EngineTest, RowsWhoseCommitIsNotAnsweredAreWrittenOnce) {
    // The server fails while a flush's COMMIT is on its way: the COMMIT is held back (a backup
    // lock) until the server's process list shows it. Killed then, the server loses the
    // transaction, and the rows must be written again. Or the commit goes through, but its
    // answer is lost on the way (the collector reaches the server through a relay that drops
    // it) and the server is killed, or frozen past the collector's read limit: the rows are in
    // and must not be written again. The same for the rows of a spool file being written back.
    enum Fault { kKilledBeforeCommit, kKilledAfterCommit, kFrozenAfterCommit };
    const char* const faultNames[] = {"killed at COMMIT", "killed after the commit, answer lost",
                                      "frozen after the commit past the read limit, answer lost"};
    std::vector<TFilterRec> spooled;
    for (std::uint32_t i = 0; i < 3; ++i) spooled.push_back({i, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, ""});
    test::TcpRelay relay(Db().Port());
    const std::string conn = ConnectionThrough(relay.Port());
    for (const bool spool : {false, true}) {
        for (const Fault fault : {kKilledBeforeCommit, kKilledAfterCommit, kFrozenAfterCommit}) {
            SCOPED_TRACE(std::string(spool ? "spool file, " : "pending rows, ") + faultNames[fault]);
            // The COMMIT waits until the hold is released, so it is not missed; should the
            // process list not show it all the same, the case is set up again, a few times.
            for (int attempt = 1;; ++attempt) {
                Db().ResetSchema();
                host.exceptions.clear();
                fs::remove_all(dir / "spool");
                if (spool) Spool(dir / "spool").Store(spooled, {});
                WriteConfig(50, conn.c_str());
                test::TestMariaDb::CommitHold hold(Db());
                Start();
                if (!spool) Rows(0, 3);
                if (!PumpUntil([&] { return Db().SessionsRunning("COMMIT") > 0; })) {
                    engine.reset();
                    ASSERT_LT(attempt, 3) << "no COMMIT seen";
                    continue;
                }
                if (fault != kKilledBeforeCommit) {
                    relay.DropAnswers(true);
                    hold.Release();
                    ASSERT_TRUE(PumpUntil([&] { return Db().SessionsRunning("COMMIT") == 0; }));
                }
                if (fault == kFrozenAfterCommit) {
                    Db().Freeze();
                    ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
                    Db().Thaw();
                } else {
                    Db().Kill();
                    ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
                    Db().Restart();
                }
                relay.DropAnswers(false);
                break;
            }
            ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
            EXPECT_EQ(Sums(), spool ? "3 15 21" : "3 3 6");
            engine.reset();
        }
    }
}

TEST_F(EngineTest, CommitLostWithItsServerSessionKeptIsDecidedAtOnce) {
    // A network cut swallows a flush's COMMIT and the collector's close: the server keeps the
    // session, its transaction open on the rows' locks. The check of those rows, and new rows
    // of the same keys, would wait on them until the server dropped the session (hours); the
    // collector ends that session first. Its user may end its own sessions only.
    test::TcpRelay relay(Db().Port());
    WriteConfig(50, ConnectionThrough(relay.Port()).c_str());
    Start();
    engine->SetClock([] { return std::time_t{1765577400}; });  // both rounds of rows in one minute
    relay.SwallowNextCommit();
    Rows(0, 3);
    ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
    const auto lost = std::chrono::steady_clock::now();
    Rows(0, 3);
    engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.9 url=b.example/x", 1);
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); })) << ::testing::PrintToString(host.exceptions);
    std::printf("[ figure ] every row written %.2f s after the lost commit was told\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
    EXPECT_EQ(Sums(), "3 6 12");
    EXPECT_EQ(Db().Query("SELECT hostname FROM dns"), (std::vector<std::vector<std::string>>{{"b.example"}}));
}

TEST_F(EngineTest, PartRunAgainAfterItsConnectionIsCutEndsTheSessionLeftBehindFirst) {
    // A network cut swallows the answer to a part's statements, before its COMMIT, and the
    // collector's close: the server keeps the session, its transaction open on the rows' locks
    // and the part's marker. The part runs again at once on a new connection, which would wait
    // on those locks until its read limit and fail the flush; the session left behind is
    // ended first.
    test::TcpRelay relay(Db().Port());
    WriteConfig(0, ConnectionThrough(relay.Port()).c_str());
    Start();
    engine->SetClock([] { return std::time_t{1765577400}; });  // both rounds of rows in one minute
    Rows(0, 3);
    engine->Timer_SaveTimer();  // the connection is open, its session known
    relay.CutAtAnswerTo("INTO `filter`");
    Rows(0, 3);
    EXPECT_NO_THROW(engine->Timer_SaveTimer());
    EXPECT_TRUE(engine->FilterRecs().Empty());
    EXPECT_EQ(Sums(), "3 6 12");
    EXPECT_TRUE(host.exceptions.empty()) << ::testing::PrintToString(host.exceptions);
}

TEST_F(EngineTest, MarkerFoundIsTrustedOnlyOnceACommitOfTheCheckIsAnswered) {
    // A commit is seen, and its locks released, before the server's log holds it on disk: the
    // rows of a spool file whose marker is found are dropped only once a commit of the check's
    // own has been answered, which the log holds after that one. While that commit waits, the
    // file stays.
    const std::string marker = NewMarker();
    Spool(dir / "spool").StoreMarked({{1, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, ""}}, {}, marker);
    Db().Exec("INSERT INTO `filter` VALUES ('2026-12-12 22:10', 1, 1, 5, 7, 1, 'wan1', 80, '');"
              "INSERT INTO commit_marker (marker) VALUES ('" + marker + "')");
    test::TestMariaDb::CommitHold hold(Db());
    WriteConfig(50);
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Db().SessionsRunning("COMMIT") > 0; }));
    EXPECT_EQ(Spooled(), 1u);
    hold.Release();
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
    EXPECT_EQ(Sums(), "1 5 7");
    EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM commit_marker"), (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST_F(EngineTest, DatabaseWithoutMarkerTableIsToldOnceAndWrittenAsBefore) {
    Db().Exec("DROP TABLE commit_marker");
    WriteConfig();
    Start();
    for (int i = 0; i < 2; ++i) {
        Rows(i, 1);
        engine->Timer_SaveTimer();
    }
    EXPECT_EQ(Sums(), "2 2 4");
    ASSERT_EQ(host.exceptions.size(), 1u) << ::testing::PrintToString(host.exceptions);
    EXPECT_EQ(host.exceptions[0].rfind("The database has no table commit_marker", 0), 0u) << host.exceptions[0];
}

TEST_F(EngineTest, FlushRemovesOldMarkersAndWritesItsOwn) {
    const std::string age = std::string("NOW() - INTERVAL ") + DatabaseWriter::kMarkerAge;
    Db().Exec("INSERT INTO commit_marker (marker, written) VALUES ('old', " + age + " - INTERVAL 1 HOUR), ('recent', " +
              age + " + INTERVAL 1 HOUR)");
    WriteConfig();
    Start();
    Rows(0, 1);
    engine->Timer_SaveTimer();
    EXPECT_EQ(Sums(), "1 1 2");
    EXPECT_EQ(Db().Query("SELECT marker FROM commit_marker WHERE marker IN ('old', 'recent')"),
              (std::vector<std::vector<std::string>>{{"recent"}}));
    EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM commit_marker"), (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_TRUE(host.exceptions.empty()) << host.exceptions.front();
}

TEST_F(EngineTest, CleanUpKeepsTheMarkersOfRowsStillToCheck) {
    // Parts of 1,000 rows commit with their answers lost and the server is killed; their
    // markers are older than the clean-up's age when it is back (an outage or a stop that
    // long). The first flush then checks only some of the sets (four spool files per flush;
    // in memory, one set per free connection) and removes old markers: those of the sets not
    // checked yet must stay, or their rows are counted twice. So must the marker of a set
    // whose check fails (as a lock wait would) and is tried again after the clean-up.
    struct Case {
        const char* name;
        int sets;
        bool spool;       // the spool takes the sets; otherwise they stay in memory
        bool restart;     // the collector is stopped while the database is away, and started
        bool checkFails;  // checks fail until the first flush after the outage has ended
    };
    const Case cases[] = {
        {"six sets in the spool", 6, true, false, false},
        {"six sets in the spool, the collector started again", 6, true, true, false},
        {"eight sets in memory", 8, false, false, false},
        {"a set whose check fails once", 1, true, false, true},
    };
    test::TcpRelay relay(Db().Port());
    const std::string conn = ConnectionThrough(relay.Port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db().ResetSchema();
        host.exceptions.clear();
        fs::remove_all(dir / "spool");
        if (!c.spool) std::ofstream(dir / "spool") << "a file where the folder would be";
        WriteConfig(50, conn.c_str());
        CommitWithAnswersLost(relay, c.sets);
        ASSERT_FALSE(HasFatalFailure());
        // Aged, with one more marker that nothing needs: the clean-up is seen to run.
        const std::string aged = std::string("NOW() - INTERVAL ") + DatabaseWriter::kMarkerAge + " - INTERVAL 1 HOUR";
        Db().Exec("UPDATE commit_marker SET written = " + aged);
        Db().Exec("INSERT INTO commit_marker (marker, written) VALUES ('0-unneeded', " + aged + ")");
        if (c.checkFails)
            Db().Exec("CREATE TRIGGER check_fails BEFORE INSERT ON commit_marker FOR EACH ROW BEGIN "
                      "IF EXISTS (SELECT 1 FROM commit_marker WHERE marker = NEW.marker) THEN SIGNAL SQLSTATE 'HY000' "
                      "SET MYSQL_ERRNO = 1205, MESSAGE_TEXT = 'Lock wait timeout exceeded'; END IF; END");
        Db().Kill();
        ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
        relay.DropAnswers(false);
        if (c.spool) {
            EXPECT_EQ(Spooled(), static_cast<std::size_t>(c.sets) * DatabaseWriter::kRowsPerConnection);
        }
        if (c.restart) {
            engine.reset();
            Db().Restart();
            Start();
        } else {
            Db().Restart();
        }
        if (c.checkFails) {
            ASSERT_TRUE(PumpUntil([&] { return Told("Lock wait timeout exceeded"); }));
            Db().Exec("DROP TRIGGER check_fails");
        }
        // A collector started again finds the database there: nothing to tell.
        ASSERT_TRUE(PumpUntil([&] { return (c.restart || Told("The database is reachable again: ")) && AllWritten(); }))
            << ::testing::PrintToString(host.exceptions);
        engine.reset();  // its last flush writes what is left in memory
        const int rows = c.sets * static_cast<int>(DatabaseWriter::kRowsPerConnection);
        EXPECT_EQ(Sums(), std::to_string(rows) + " " + std::to_string(rows) + " " + std::to_string(2 * rows));
        EXPECT_EQ(Db().Query("SELECT COUNT(*) FROM commit_marker WHERE marker = '0-unneeded'"),
                  (std::vector<std::vector<std::string>>{{"0"}}));
    }
}

TEST_F(EngineTest, CleanUpKeepsTheMarkerOfASpoolFileThatCouldNotBeRemoved) {
    // A spool file written back in a folder that takes no change stays there, let go: its
    // marker is what tells the next start that its rows are in. A clean-up after that flush
    // (the first one fails here, so the next flush runs it again) keeps that marker however
    // old, and the next start does not write the file's rows twice.
    StoreSpoolFiles(1);
    const std::string fileMarker = Spool(dir / "spool").OldestMarker();
    const std::string aged = std::string("NOW() - INTERVAL ") + DatabaseWriter::kMarkerAge + " - INTERVAL 1 HOUR";
    Db().Exec("INSERT INTO commit_marker (marker, written) VALUES ('0-unneeded', " + aged + ")");
    Db().Exec("CREATE TRIGGER clean_up_fails BEFORE DELETE ON commit_marker FOR EACH ROW "
              "SIGNAL SQLSTATE 'HY000' SET MESSAGE_TEXT = 'the clean-up fails'");
    const auto markers = [&] {
        return Db().Query("SELECT marker FROM commit_marker WHERE marker IN ('0-unneeded', '" + fileMarker +
                          "') ORDER BY marker");
    };
    WriteConfig(50);
    {
        const test::ImmutableDir immutable(dir / "spool");
        ASSERT_TRUE(immutable.Set());
        Start();
        OneMoreTick(0);
        ASSERT_TRUE(Told("Cannot remove the spool file")) << ::testing::PrintToString(host.exceptions);
        ASSERT_EQ(markers(), (std::vector<std::vector<std::string>>{{"0-unneeded"}, {fileMarker}}));
        Db().Exec("DROP TRIGGER clean_up_fails");
        Db().Exec("UPDATE commit_marker SET written = " + aged);
        OneMoreTick(1);
        EXPECT_EQ(markers(), (std::vector<std::vector<std::string>>{{fileMarker}}));
        engine.reset();
    }
    Start();
    OneMoreTick(2);
    EXPECT_EQ(Spooled(), 0u);
    EXPECT_EQ(Sums(), "6 18 27");
}

TEST_F(EngineTest, StartUpFailures) {
    // A step that fails ends the start-up there, reported once; what it leaves running.
    struct Case {
        const char* name;
        std::function<void()> setUp;  // writes config.ini and whatever else the case needs
        std::string report;           // the start of the one report
        bool database, listener, timer, capture, lists;
    };
    int taken = -1;
    const std::vector<Case> cases = {
        {"all steps", [&] { WriteConfig(1000); }, "", true, true, true, true, true},
        // The database is merely away: reported, and collection goes on.
        {"database down", [&] { WriteConfig(1000, "DSN=zabrn_no_such_source"); },
         "The database was not reached at start; rows are kept until it is back: [", false, true, true, true, true},
        // No connection string at all: the rows could never be written.
        {"empty conn", [&] { WriteConfig(1000, ""); }, "No database connection string: set conn in section zabdb",
         false, false, false, false, false},
        {"port taken",
         [&] {
             taken = ::socket(AF_INET, SOCK_DGRAM, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(static_cast<std::uint16_t>(port));
             ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             WriteConfig(1000);
         },
         "Could not bind socket. Address and port are already in use.", true, false, false, false, false},
        {"unreadable config.ini",
         [&] {
             fs::remove(dir / "config.ini");
             fs::create_directory(dir / "config.ini");
         },
         "Cannot read file", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        host.exceptions.clear();
        fs::remove_all(dir / "config.ini");
        c.setUp();
        Start();
        if (taken >= 0) ::close(taken), taken = -1;
        if (c.report.empty()) {
            EXPECT_TRUE(host.exceptions.empty()) << host.exceptions.front();
        } else {
            ASSERT_EQ(host.exceptions.size(), 1u);
            EXPECT_EQ(host.exceptions[0].rfind(c.report, 0), 0u) << host.exceptions[0];
        }
        EXPECT_EQ(engine->StartedUp(), c.lists);
        EXPECT_EQ(engine->DatabaseReachedAtStart(), c.database);
        EXPECT_EQ(engine->Listener().Active(), c.listener);
        EXPECT_EQ(engine->Timer_Save.isActive(), c.timer);
        EXPECT_EQ(engine->RawLogOpen(), c.capture);
        EXPECT_EQ(engine->ListsBuilt(), c.lists);
    }
    // Without lists, a connection record fails and is logged.
    engine->ProcessFilterString(kConn + "connrecvif=lan", 1);
    EXPECT_NE(ReadFile(dir / "error.log").find("PROCESS <6>"), std::string::npos);
}

TEST_F(EngineTest, OutageMovesRowsToTheSpoolAndTheyAreWrittenWhenTheDatabaseIsBack) {
    extraDaemon = "maxrows=5\n";
    WriteConfig(50);
    Start();
    std::time_t now = 1765577400;  // the start of a minute
    engine->SetClock([&] { return now; });
    Db().Kill();
    Rows(0, 3);
    engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=a.example/x", 1);
    ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
    // The current minute stays in memory...
    EXPECT_TRUE(Told("Rows are kept until it is back: 4 in memory, 0 in the spool " + (dir / "spool").string()));
    EXPECT_EQ(engine->FilterRecs().Size(), 3u);
    // ... until it is finished; host names go along.
    now += 60;
    ASSERT_TRUE(PumpUntil([&] { return Spooled() == 4 && engine->FilterRecs().Empty() && !engine->Flushing(); }));
    EXPECT_TRUE(engine->DnsRecs().Empty());
    // More rows of one minute than daemon/maxrows go as well.
    Rows(3, 6);
    ASSERT_TRUE(PumpUntil([&] { return Spooled() == 10 && engine->FilterRecs().Empty(); }));
    // So do host names beyond it, with no traffic row to go with.
    for (int i = 0; i < 6; ++i)
        engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=h" + std::to_string(i) + ".example/x", 1);
    ASSERT_TRUE(PumpUntil([&] { return Spooled() == 16 && engine->DnsRecs().Empty(); }))
        << Spooled() << " " << engine->DnsRecs().Size();
    Rows(9, 2);

    Db().Restart();
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
    EXPECT_EQ(Sums(), "11 11 22");
    EXPECT_EQ(Db().Query("SELECT COUNT(*), MIN(hostname) FROM dns"),
              (std::vector<std::vector<std::string>>{{"7", "a.example"}}));
    // The flush that found the database back took the whole spool.
    EXPECT_TRUE(Told("rows written (16 of them from the spool); the spool is empty again"))
        << ::testing::PrintToString(host.exceptions);
    EXPECT_TRUE(fs::is_empty(dir / "spool"));
}

TEST_F(EngineTest, NoticesOfTheDatabasesReturnCountEachRowOnce) {
    // Rows in the spool and in memory while the database is away. The notice of its return
    // counts the rows of the flush that found it, spooled ones among them, and those that
    // still wait in the spool; the spool's notice counts only the spooled rows written after
    // it. After a short outage that one flush takes the whole spool, after a longer one not.
    const std::string spoolDir = (dir / "spool").string();
    struct Case {
        const char* name;
        std::size_t files;  // of 3 rows; 5 rows are pending
        std::vector<std::string> notices;
    };
    const std::vector<Case> cases = {
        {"short",
         2,
         {"The database is reachable again: 11 rows written (6 of them from the spool); the spool is empty again"}},
        {"longer",
         DatabaseWriter::kSpoolFilesPerFlush + 2,
         {"The database is reachable again: 17 rows written (12 of them from the spool); 6 rows wait in the spool " +
              spoolDir + " and follow over the next save periods",
          "The spool is empty again: 6 spooled rows written to the database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db().ResetSchema();
        host.exceptions.clear();
        fs::remove_all(dir / "spool");
        StoreSpoolFiles(c.files);
        Db().Kill();
        WriteConfig(50);
        Start();
        engine->SetClock([] { return std::time_t{1765577400}; });  // the pending rows stay in memory
        Rows(0, 5);
        ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
        Db().Restart();
        ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
        // Two ticks more: time for a notice that should not come.
        OneMoreTick(5);
        OneMoreTick(6);
        std::vector<std::string> notices;
        for (const auto& e : host.exceptions)
            if (e.starts_with("The database is reachable again") || e.starts_with("The spool is empty again"))
                notices.push_back(e);
        EXPECT_EQ(notices, c.notices);
        // Spooled rows carry 5 and 7, pending ones 1 and 2.
        EXPECT_EQ(Sums(), std::to_string(3 * c.files + 7) + " " + std::to_string(15 * c.files + 7) + " " +
                              std::to_string(21 * c.files + 14));
        engine.reset();
    }
}

TEST_F(EngineTest, SpoolFilesThatCannotBeRemovedAreToldOnceAndWrittenOnce) {
    // Spool files in a folder that takes no change (immutable): each is written back, then
    // cannot be removed. The fault is told once; no file is written twice, even without the
    // markers that would find it written; none is kept open with its rows; and the spool is
    // not said to be empty while they remain.
    const fs::path spoolDir = dir / "spool";
    const std::size_t files = DatabaseWriter::kSpoolFilesPerFlush + 2;
    const auto openSpoolFiles = [&] {
        const fs::path folder = fs::canonical(spoolDir);
        std::size_t open = 0;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(fd.path(), ec).parent_path() == folder && !ec) ++open;
        }
        return open;
    };
    const auto toldTimes = [&](const std::string& part) {
        return std::count_if(host.exceptions.begin(), host.exceptions.end(),
                             [&](const std::string& e) { return e.find(part) != std::string::npos; });
    };
    for (const bool markers : {true, false}) {
        SCOPED_TRACE(markers ? "with markers" : "without the marker table");
        Db().ResetSchema();
        if (!markers) Db().Exec("DROP TABLE commit_marker");
        host.exceptions.clear();
        fs::remove_all(spoolDir);
        StoreSpoolFiles(files);
        const test::ImmutableDir immutable(spoolDir);
        ASSERT_TRUE(immutable.Set());
        WriteConfig(50);
        Start();
        // Enough ticks to write every file, and then to find none left.
        for (int i = 0; i < 4; ++i) OneMoreTick(i);
        ASSERT_TRUE(PumpUntil([&] {
            return Told("Every spooled row is written to the database: ") || Told("The spool is empty again");
        })) << ::testing::PrintToString(host.exceptions);
        EXPECT_TRUE(Told("Every spooled row is written to the database: 18 rows; 6 spool files whose rows are "
                         "written could not be removed from " + spoolDir.string() + ": remove them by hand"));
        EXPECT_FALSE(Told("The spool is empty again"));
        EXPECT_EQ(toldTimes("Cannot remove the spool file"), 1) << ::testing::PrintToString(host.exceptions);
        EXPECT_TRUE(Told(markers ? "finds its marker in the database" : "or they are written again by the next start"));
        EXPECT_EQ(openSpoolFiles(), 0u);
        EXPECT_EQ(Spooled(), 3 * files);  // all still there
        OneMoreTick(4);
        EXPECT_EQ(Sums(), "23 95 136");
        engine.reset();
    }
}

TEST_F(EngineTest, OutageLeavesPendingRowsWhereTheyAreUntilTheDatabaseAnswers) {
    WriteConfig(50);
    Start();
    std::size_t clockCalls = 0;  // after the records: each failed tick looks at the clock once
    engine->SetClock([&] { return ++clockCalls, std::time(nullptr); });
    Db().Kill();
    Rows(0, 2000);
    engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=a.example/x", 1);
    // The flush that finds the database gone hands its rows back, once.
    ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database") && !engine->Flushing(); }));
    const TFilterRec* const rows = engine->FilterRecs().Rows().data();
    const TDnsRec* const names = engine->DnsRecs().Rows().data();
    const std::size_t ticks = clockCalls;
    ASSERT_TRUE(PumpUntil([&] { return clockCalls >= ticks + 3 && !engine->Flushing(); }));
    // The ticks after it leave the rows where they are: nothing taken out and put back.
    EXPECT_EQ(engine->FilterRecs().Rows().data(), rows);
    EXPECT_EQ(engine->DnsRecs().Rows().data(), names);
    EXPECT_EQ(engine->FilterRecs().Size(), 2000u);

    Db().Restart();
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
    EXPECT_EQ(Sums(), "2000 2000 4000");
    EXPECT_TRUE(Told("The database is reachable again: 2001 rows written"));
}

TEST_F(EngineTest, WhileTheDatabaseIsAwayATickAsksTheServerOverAnOpenConnection) {
    // A flush that fails for an SQL error leaves the first connection open; then the server
    // goes away. The ticks after it ask the server over that connection and find it gone:
    // the pending rows stay where they are, not taken out and put back.
    for (const zabrn::test::Outage& outage : zabrn::test::kOutages) {
        SCOPED_TRACE(outage.name);
        Db().ResetSchema();
        host.exceptions.clear();
        Db().Exec("CREATE TRIGGER fail_one BEFORE INSERT ON `filter` FOR EACH ROW BEGIN "
                  "IF NEW.user = 'u0' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'unavailable'; END IF; END");
        WriteConfig(50, ConnectionThrough(Db().Port()).c_str());
        Start();
        engine->SetClock([] { return std::time_t{1765577400}; });  // one minute: nothing goes to the spool
        // One tick at a time.
        engine->Timer_Save.stop();
        engine->Timer_Save.setSingleShot(true);
        const auto tick = [&] {
            engine->Timer_Save.start();
            return PumpUntil([&] { return !engine->Timer_Save.isActive() && !engine->Flushing(); });
        };
        Rows(0, 3);
        ASSERT_TRUE(tick());
        ASSERT_TRUE(Told("Cannot write to the database: [45000]")) << ::testing::PrintToString(host.exceptions);
        (Db().*outage.begin)();
        const TFilterRec* const rows = engine->FilterRecs().Rows().data();
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
        EXPECT_EQ(engine->FilterRecs().Rows().data(), rows);
        EXPECT_EQ(engine->FilterRecs().Size(), 3u);

        Db().Recover();
        Db().Exec("DROP TRIGGER fail_one");
        engine->Timer_Save.setSingleShot(false);
        engine->Timer_Save.start();
        ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
        EXPECT_EQ(Sums(), "3 3 6");
        engine.reset();
    }
}

TEST_F(EngineTest, ShutdownSpoolsWhatTheDatabaseCannotTakeAndTheNextStartWritesIt) {
    // A hanging server keeps the stop no longer than the time limits of its last flush.
    for (const zabrn::test::Outage& outage : zabrn::test::kOutages) {
        SCOPED_TRACE(outage.name);
        Db().ResetSchema();
        host.exceptions.clear();
        WriteConfig(0);
        Start();
        Rows(0, 3);
        engine->ProcessFilterString(kWeb + "connsrcip=10.0.0.5 url=a.example/x", 1);
        (Db().*outage.begin)();
        const auto start = std::chrono::steady_clock::now();
        engine->DataModuleDestroy();
        std::printf("[ figure ] %s: the stop took %.1f s\n", outage.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(Told("At shutdown 4 rows could not be written to the database and are kept in the spool"));
        EXPECT_EQ(Spooled(), 4u);
        engine.reset();
        Db().Recover();

        host.exceptions.clear();
        WriteConfig(50);
        Start();
        EXPECT_TRUE(Told("4 rows wait in the spool " + (dir / "spool").string()));
        ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
        EXPECT_EQ(Sums(), "3 3 6");
        EXPECT_EQ(Db().Query("SELECT hostname FROM dns"), (std::vector<std::vector<std::string>>{{"a.example"}}));
        engine.reset();
    }
}

TEST_F(EngineTest, TornSpoolFileWritesItsCompleteRowsAndTellsTheRest) {
    std::vector<TFilterRec> rows;
    for (std::uint32_t i = 0; i < 3; ++i) rows.push_back({i, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, ""});
    Spool(dir / "spool").Store(rows, {});
    const fs::path file = fs::directory_iterator(dir / "spool")->path();
    fs::resize_file(file, fs::file_size(file) - 3);
    // The database is away at first: the file is tried, and again once it is back; told once.
    Db().Kill();
    WriteConfig(50);
    Start();
    std::size_t failedTicks = 0;  // each failed tick looks at the clock once to spool rows
    engine->SetClock([&] { return ++failedTicks, std::time(nullptr); });
    ASSERT_TRUE(PumpUntil([&] { return failedTicks >= 3; }));
    Db().Restart();
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
    EXPECT_EQ(Sums(), "2 10 14");
    const auto torn = std::count_if(host.exceptions.begin(), host.exceptions.end(), [](const std::string& e) {
        return e.find("ends in a torn record") != std::string::npos;
    });
    EXPECT_EQ(torn, 1) << ::testing::PrintToString(host.exceptions);
}

TEST_F(EngineTest, SpoolFileTheServerFailsIsToldOnceAndKept) {
    // The server fails one spooled row, not for its data; the pending rows go in.
    Db().Exec("CREATE TRIGGER fail_one BEFORE INSERT ON `filter` FOR EACH ROW BEGIN "
              "IF NEW.user = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'unavailable'; END IF; END");
    Spool(dir / "spool").Store({{1, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, "poison"},
                                {2, 1, "2026-12-12 22:10", 5, 7, 1, "wan1", 80, ""}},
                               {});
    WriteConfig(20);
    Start();
    // Five ticks, each with a pending row beside the file. The timer ticks once per start:
    // a tick of its own period while a slow write is on its way would find nothing pending
    // and try the file alone, which tells nothing of the database being there.
    engine->Timer_Save.stop();
    engine->Timer_Save.setSingleShot(true);
    for (int i = 0; i < 5; ++i) {
        Rows(i, 1);
        engine->Timer_Save.start();
        ASSERT_TRUE(PumpUntil([&] {
            return !engine->Timer_Save.isActive() && engine->FilterRecs().Empty() && !engine->Flushing();
        }));
    }
    EXPECT_EQ(Sums(), "5 5 10");
    EXPECT_EQ(Spooled(), 2u);
    EXPECT_EQ(host.exceptions.size(), 2u) << ::testing::PrintToString(host.exceptions);  // the spool's count, then:
    EXPECT_TRUE(Told("could not be written (it is tried again): [45000]"));
    EXPECT_FALSE(Told("Cannot write to the database"));

    Db().Exec("DROP TRIGGER fail_one");
    engine->Timer_Save.setSingleShot(false);
    engine->Timer_Save.start();
    ASSERT_TRUE(PumpUntil([&] { return AllWritten(); }));
    EXPECT_EQ(Sums(), "7 15 24");
}

TEST_F(EngineTest, SpoolThatCannotBeWrittenIsToldOnceAndTheRowsStayInMemory) {
    struct Case {
        const char* name;
        std::function<void()> block;  // makes spool/ unwritable
        const char* told;
    };
    const std::vector<Case> cases = {
        {"a file where the folder would be",
         [&] { std::ofstream(dir / "spool") << "a file where the folder would be"; }, "Cannot make the spool folder"},
        // Every try names a new file: still one failure.
        {"a folder that takes no file", [&] { fs::create_directory_symlink("/proc/self", dir / "spool"); },
         "Cannot create the spool file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db().ResetSchema();
        host.exceptions.clear();
        fs::remove_all(dir / "spool");
        c.block();
        WriteConfig(50);
        Start();
        std::time_t now = 1765577400;
        std::size_t clockCalls = 0;
        engine->SetClock([&] { return ++clockCalls, now; });
        Db().Kill();
        Rows(0, 2);
        ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
        now += 60;
        ASSERT_TRUE(PumpUntil([&] { return Told(c.told); })) << ::testing::PrintToString(host.exceptions);
        EXPECT_TRUE(Told("; 2 rows stay in memory"));
        // The ticks after it fail the same way, and say nothing more.
        const std::size_t tried = clockCalls;
        ASSERT_TRUE(PumpUntil([&] { return clockCalls >= tried + 3; }));
        EXPECT_EQ(host.exceptions.size(), 2u) << ::testing::PrintToString(host.exceptions);
        EXPECT_EQ(engine->FilterRecs().Size(), 2u);
        Db().Restart();
        ASSERT_TRUE(PumpUntil([&] { return engine->FilterRecs().Empty() && !engine->Flushing(); }));
        EXPECT_EQ(Sums(), "2 2 4");
        engine.reset();
    }
}

TEST_F(EngineTest, UnconfirmedRowsThatTheSpoolCannotTakeStayCountedAndAreWrittenOnce) {
    // Two parts send their COMMIT, both answers are lost and the server fails: two sets of
    // unconfirmed rows, and a spool that takes neither. The report counts both sets. Killed,
    // the server comes back and a save tick writes them; frozen, the collector is stopped
    // while it asks whether the database answers, and the stop writes them once it does.
    test::TcpRelay relay(Db().Port());
    const std::string conn = ConnectionThrough(relay.Port());
    const int rows = 2 * static_cast<int>(DatabaseWriter::kRowsPerConnection);
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen, stopped while asked" : "killed and back");
        Db().ResetSchema();
        host.exceptions.clear();
        fs::remove_all(dir / "spool");
        std::ofstream(dir / "spool") << "a file where the folder would be";
        WriteConfig(50, conn.c_str());
        CommitWithAnswersLost(relay, 2);
        ASSERT_FALSE(HasFatalFailure());
        if (frozen)
            Db().Freeze();
        else
            Db().Kill();
        ASSERT_TRUE(PumpUntil([&] { return Told("Cannot write to the database"); }));
        EXPECT_TRUE(Told("Cannot make the spool folder")) << ::testing::PrintToString(host.exceptions);
        EXPECT_TRUE(Told("; " + std::to_string(rows) + " rows stay in memory"))
            << ::testing::PrintToString(host.exceptions);
        relay.DropAnswers(false);
        if (frozen) {
            // The next tick's connection waits for the frozen server.
            ASSERT_TRUE(PumpUntil([&] { return engine->Flushing(); }));
            Db().Thaw();
        } else {
            Db().Restart();
            ASSERT_TRUE(PumpUntil([&] { return Told("The database is reachable again: "); }));
        }
        engine.reset();
        // Their markers tell that they are in: nothing is written twice, nothing is lost.
        EXPECT_EQ(Sums(), std::to_string(rows) + " " + std::to_string(rows) + " " + std::to_string(2 * rows));
        EXPECT_FALSE(Told("rows are lost")) << ::testing::PrintToString(host.exceptions);
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
