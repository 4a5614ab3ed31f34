// The ODBC layer against a private MariaDB server through unixODBC and Connector/ODBC.
#include "odbc/odbc.h"
#include "support/test_mariadb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zabrn {
namespace {

using odbc::Command;
using odbc::Connection;
using odbc::DataSet;
using test::MariaDbTest;
using test::TestMariaDb;

// Runs the action and returns the odbc::Error it threw, or nullopt when it returned normally;
// exceptions of any other type pass on to the test.
std::optional<odbc::Error> Failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const odbc::Error& e) {
        return e;
    }
    return std::nullopt;
}

// Upper-case hexadecimal of each byte, high nibble first, to compare with MariaDB's HEX(). For
// example, byte 0xA5 becomes "A5".
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Counts through TestMariaDb's own query path rather than a connection under test, so rows another
// connection has not yet committed are not counted.
std::string Count(const std::string& table) {
    return TestMariaDb::Instance().Query("SELECT COUNT(*) FROM `" + table + "`").at(0).at(0);
}

// The host is placed in the SQL literal without escaping, and the request date is fixed.
std::string DnsInsert(const std::string& host, int client = 1) {
    return "INSERT INTO dns (hostname, client, requestdate) VALUES ('" + host + "', " +
           std::to_string(client) + ", '2024-05-06')";
}

// ---------------------------------------------------------------------------------------

TEST(TranslateConnectionString, AdoAndOdbcTexts) {
    struct Case {
        std::string in;
        std::string out;
    };
    // ADO keywords become ODBC ones: Data Source to DSN, User ID to UID, Password to PWD and
    // Initial Catalog to DATABASE. Provider and Persist Security Info are dropped, and the pairs
    // of Extended Properties are inlined where they stood, keeping the input's order. Plain ODBC
    // text comes back unchanged, even with a Password key.
    const Case cases[] = {
        {"Provider=MSDASQL.1;Persist Security Info=False;Data Source=zabrn", "DSN=zabrn"},
        {"Provider=MSDASQL.1;Password=secret;Persist Security Info=True;User ID=root;"
         "Data Source=zabrn",
         "PWD=secret;UID=root;DSN=zabrn"},
        {" provider = msdasql ; DATA SOURCE = my dsn ; user id = u ; ", "DSN=my dsn;UID=u"},
        {"Provider=MSDASQL.1;Extended Properties=\"DSN=x;UID=y;PWD=z\"", "DSN=x;UID=y;PWD=z"},
        {"Provider=MSDASQL.1;User ID=u;Extended Properties=\"DSN=x;SERVER=h;PORT=3307\";"
         "Initial Catalog=db",
         "UID=u;DSN=x;SERVER=h;PORT=3307;DATABASE=db"},
        // The first occurrence of a keyword counts.
        {"Data Source=a;Extended Properties=\"DSN=b;UID=u\"", "DSN=a;UID=u"},
        // Values holding ';' or braces come out braced, "}" doubled.
        {"Provider=MSDASQL.1;Password=\"a;b\";Data Source=x", "PWD={a;b};DSN=x"},
        {"Provider=MSDASQL.1;Password='it''s;x';Data Source=x", "PWD={it's;x};DSN=x"},
        {"Provider=MSDASQL.1;Password=\"p}q;r\";Data Source=x", "PWD={p}}q;r};DSN=x"},
        {"Provider=MSDASQL.1;Extended Properties=\"DSN=x;PWD={a;b}}c}\"", "DSN=x;PWD={a;b}}c}"},
        {"Provider=MSDASQL.1;Extended Properties=\"DSN=x;PWD=say \"\"hi\"\"\"",
         "DSN=x;PWD=say \"hi\""},
        {"Data Source={odd;name}", "DSN={odd;name}"},
        // Plain ODBC text passes unchanged, whatever its spelling.
        {"DSN=zabrn;UID=root;PWD=secret", "DSN=zabrn;UID=root;PWD=secret"},
        {"DRIVER={MariaDB};SERVER=127.0.0.1;PWD={a;b};", "DRIVER={MariaDB};SERVER=127.0.0.1;PWD={a;b};"},
        {"dsn=x;Password=p", "dsn=x;Password=p"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(odbc::TranslateConnectionString(c.in), c.out) << "input: " << c.in;
}

// ---------------------------------------------------------------------------------------

TEST_F(MariaDbTest, OpenRefusesEmptyAndUnknownAndClosesIdempotently) {
    Connection connection;
    // Blank text, and ADO text without a Data Source, are refused with "names no data source" in
    // the message and leave the connection closed.
    for (const std::string text : {"", "   ", "Provider=MSDASQL.1;Persist Security Info=False"}) {
        const auto error = Failure([&] { connection.Open(text); });
        ASSERT_TRUE(error) << "'" << text << "'";
        EXPECT_NE(std::string(error->what()).find("names no data source"), std::string::npos)
            << error->what();
        EXPECT_FALSE(connection.IsOpen());
    }

    auto error = Failure([&] { connection.Open("DSN=zabrn_no_such_source"); });
    ASSERT_TRUE(error);
    // IM002 is the ODBC driver manager's state for a data source name it cannot find.
    EXPECT_EQ(error->SqlState(), "IM002");
    EXPECT_EQ(std::string(error->what()).rfind("[IM002] ", 0), 0u) << error->what();
    EXPECT_FALSE(connection.IsOpen());

    error = Failure([&] { connection.Open(Db().OdbcConnectionString() + ";PWD=wrong"); });
    ASSERT_TRUE(error);
    // A wrong password gives 28000 with MariaDB's native error 1045, and it does not count as a
    // lost connection.
    EXPECT_EQ(error->SqlState(), "28000") << error->what();
    EXPECT_EQ(error->NativeError(), 1045);
    EXPECT_FALSE(error->ConnectionLost());

    connection.Open(Db().AdoConnectionString());
    EXPECT_TRUE(connection.IsOpen());
    // A second Close on an already closed connection is accepted.
    connection.Close();
    connection.Close();
    EXPECT_FALSE(connection.IsOpen());
    // Using a closed connection is an error of its own kind, and asks for a reopen.
    error = Failure([&] { Command(connection).Execute("SET @x = 1"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->SqlState(), "08003");
    EXPECT_TRUE(error->ConnectionLost());
    // And it opens again.
    connection.Open(Db().OdbcConnectionString());
    Command(connection).Execute("SET @x = 1");
}

// Whatever form the caller's string has, batches work and the character set is pinned
// unless the caller chose one.
TEST_F(MariaDbTest, OpenAddsMultiStatementsAndCharset) {
    struct Case {
        std::string connectionString;
        std::string charset;
    };
    // A DSN-less string names the driver directly. The braces around the password keep any ';' in
    // it inside the value.
    const std::string dsnLess = "DRIVER=MariaDB;SERVER=127.0.0.1;PORT=" +
                                std::to_string(Db().Port()) + ";DATABASE=" + Db().Database() +
                                ";UID=" + Db().User() + ";PWD={" + Db().Password() + "}";
    // A data source of its own that sets both: its CHARSET stands, its OPTION bits are kept.
    {
        // Append mode keeps the test's existing zabrn data source in odbc.ini and adds a second
        // one after it.
        std::ofstream ini(Db().OdbcSysIni() + "/odbc.ini", std::ios::app);
        ini << "\n[zabrn_test_latin1]\nDriver=MariaDB\nSERVER=127.0.0.1\nPORT=" << Db().Port()
            << "\nDATABASE=" << Db().Database() << "\nUSER=" << Db().User()
            << "\nPASSWORD=" << Db().Password() << "\nCHARSET=latin1\nOPTION=0\n";
    }
    // A CHARSET named by the data source or by the caller's string is kept; otherwise utf8mb4 is
    // forced. Even with OPTION=0 in either place, each case's two-insert batch must still run in
    // one Execute.
    const Case cases[] = {
        {"DSN=zabrn_test_latin1", "latin1"},
        {Db().OdbcConnectionString(), "utf8mb4"},
        {Db().AdoConnectionString(), "utf8mb4"},
        {"Provider=MSDASQL.1;Extended Properties=\"DSN=" + Db().Dsn() + ";OPTION=0\"", "utf8mb4"},
        {Db().OdbcConnectionString() + ";OPTION=3;CHARSET=latin1", "latin1"},
        {dsnLess, "utf8mb4"},
    };
    // client gives each case's two rows their own number. The final count is therefore 2 per case:
    // 6 cases give 12.
    int client = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectionString);
        Connection connection;
        connection.Open(c.connectionString);
        ++client;
        Command(connection).Execute(DnsInsert("a", client) + ";" + DnsInsert("b", client));
        DataSet data(connection);
        data.Open("SELECT @@character_set_client, @@character_set_results");
        ASSERT_EQ(data.RecordCount(), 1u);
        EXPECT_EQ(data.Field(0), c.charset);
        EXPECT_EQ(data.Field(1), c.charset);
    }
    EXPECT_EQ(Count("dns"), std::to_string(2 * client));
}

TEST_F(MariaDbTest, DataSetReadsRowsFieldsAndNulls) {
    // The two rows are inserted out of datetime order, so ORDER BY decides which comes first. The
    // second row has an empty remoteif and an empty user.
    Db().Exec(
        "INSERT INTO filter (datetime, source, destination, transmitted, received, device, "
        "remoteif, port, user) VALUES "
        "('2024-05-06 10:01:00', 3232235777, 134744072, 1000, 2000, 1, 'eth0', 443, 'ann'),"
        "('2024-05-06 10:00:00', 3232235778, 134744072, 5, 6, 1, '', 80, '')");
    Connection connection;
    connection.Open(Db().OdbcConnectionString());
    DataSet data(connection);
    // NULLIF turns the empty user into SQL NULL, so Field gives nullopt for who while the empty
    // remoteif stays an empty string.
    data.Open("SELECT datetime, source, transmitted + received AS total, remoteif, "
              "NULLIF(user, '') AS who FROM filter ORDER BY datetime");
    EXPECT_TRUE(data.Active());
    ASSERT_EQ(data.RecordCount(), 2u);
    EXPECT_EQ(data.FieldNames(),
              (std::vector<std::string>{"datetime", "source", "total", "remoteif", "who"}));

    struct Row {
        std::string datetime, source, total, remoteif;
        std::optional<std::string> who;
    };
    // The rows follow datetime order: 5 + 6 gives total 11 for the first, and 1000 + 2000 gives
    // 3000 for the second.
    const Row expected[] = {
        {"2024-05-06 10:00:00", "3232235778", "11", "", std::nullopt},
        {"2024-05-06 10:01:00", "3232235777", "3000", "eth0", "ann"},
    };
    std::size_t n = 0;
    for (data.First(); !data.Eof(); data.Next(), ++n) {
        ASSERT_LT(n, std::size(expected));
        const Row& row = expected[n];
        EXPECT_EQ(data.Field(0), row.datetime);
        // Lookup by name ignores case, so SOURCE and Total find the columns named source and
        // total.
        EXPECT_EQ(data.Field("SOURCE"), row.source);
        EXPECT_EQ(data.Field("Total"), row.total);
        EXPECT_EQ(data.Field(3), row.remoteif);
        EXPECT_EQ(data.Field("who"), row.who);
    }
    EXPECT_EQ(n, 2u);
    // After Next passes the last row, Eof holds and any Field access throws; First goes back to
    // the first row, where out-of-range columns still throw.
    EXPECT_THROW(data.Field(0), std::out_of_range);  // past the last row
    data.First();
    EXPECT_THROW(data.Field(5), std::out_of_range);
    EXPECT_THROW(data.Field("nosuch"), std::out_of_range);

    // Values longer than any one read come back whole, text and bytes alike.
    data.Open("SELECT REPEAT('0123456789', 10000) AS t, CAST(REPEAT(X'00FF', 30000) AS BINARY) AS b");
    ASSERT_EQ(data.RecordCount(), 1u);
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "0123456789";
    std::string bytes;
    for (int i = 0; i < 30000; ++i) bytes += std::string("\x00\xFF", 2);
    EXPECT_EQ(data.Field("t"), text);
    EXPECT_EQ(data.Field("b"), bytes);

    // The rows are those of the first result with columns.
    data.Open("SET @a = 'five'; SELECT @a AS a; SELECT 6");
    ASSERT_EQ(data.RecordCount(), 1u);
    EXPECT_EQ(data.FieldNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(data.Field(0), "five");

    data.Open("SELECT hostname FROM dns");
    // An empty result still opens, giving zero records with Eof already true.
    EXPECT_EQ(data.RecordCount(), 0u);
    EXPECT_TRUE(data.Eof());
    // Close also clears the column list, so FieldCount drops to 0.
    data.Close();
    EXPECT_FALSE(data.Active());
    EXPECT_EQ(data.FieldCount(), 0u);
}

// A batch stops at the statement that fails, and the error names it.
TEST_F(MariaDbTest, BatchFailureNamesTheStatement) {
    // A compound statement goes to the server whole; the errors it raises carry the
    // SQLSTATE it chose.
    Db().Exec("CREATE TRIGGER check_version BEFORE INSERT ON version FOR EACH ROW BEGIN\n"
              "  IF NEW.version = 'refused' THEN\n"
              "    SIGNAL SQLSTATE '22000' SET MESSAGE_TEXT = 'version refused';\n"
              "  END IF;\n"
              "  IF NEW.version = 'failed' THEN\n"
              "    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'version failed';\n"
              "  END IF;\n"
              "END");
    // A hostname this long is refused by the dns column with 22001, which lets the cases place a
    // failing statement anywhere in a batch.
    const std::string tooLong(256, 'x');
    struct Case {
        std::string name;
        std::vector<std::string> statements;  // joined with ";"
        std::size_t index;
        std::string sqlState;
        bool dataRefused;
        std::vector<std::string> stored;  // hostnames in dns afterwards
    };
    // index is the zero-based position of the failing statement. Blank parts are not counted, a
    // SELECT is counted, statements before the failure stay stored, and those after it never run.
    // DataRefused is true for 22001, 23000 and the trigger's 22000 here, and false for 42S02,
    // 42000 and the trigger's 45000.
    const Case cases[] = {
        {"data too long in the middle",
         {DnsInsert("a"), DnsInsert(tooLong), DnsInsert("c")}, 1, "22001", true, {"a"}},
        {"duplicate key third",
         {DnsInsert("a"), DnsInsert("b"), DnsInsert("a"), DnsInsert("d")}, 2, "23000", true,
         {"a", "b"}},
        {"unknown table second",
         {DnsInsert("a"), "INSERT INTO nosuch VALUES (1)", DnsInsert("c")}, 1, "42S02", false,
         {"a"}},
        {"syntax error second",
         {DnsInsert("a"), "INSERT INTO dns VALUES (", DnsInsert("c")}, 1, "42000", false, {"a"}},
        {"raised by a trigger",
         {DnsInsert("a"), "INSERT INTO version (version) VALUES ('refused')", DnsInsert("c")},
         1, "22000", true, {"a"}},
        {"raised by a trigger, not for the data",
         {DnsInsert("a"), DnsInsert("b"), "INSERT INTO version (version) VALUES ('failed')"},
         2, "45000", false, {"a", "b"}},
        {"first fails", {DnsInsert(tooLong), DnsInsert("b")}, 0, "22001", true, {}},
        {"single statement", {DnsInsert(tooLong)}, 0, "22001", true, {}},
        {"row-returning statement inside",
         {DnsInsert("a"), "SELECT 1", DnsInsert(tooLong), DnsInsert("d")}, 2, "22001", true,
         {"a"}},
        {"empty parts and comments",
         {DnsInsert("a") + " -- first\n", " ", "-- a note\n" + DnsInsert(tooLong),
          DnsInsert("d") + " -- end"},
         1, "22001", true, {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty dns table and a new connection, so stored reflects only
        // this batch.
        Db().Exec("DELETE FROM dns");
        std::string text;
        // The parts are joined with ';' between them and no separator at the end.
        for (const std::string& s : c.statements) text += (text.empty() ? "" : ";") + s;
        Connection connection;
        connection.Open(Db().OdbcConnectionString());
        const auto error = Failure([&] { Command(connection).Execute(text); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->StatementIndex(), c.index) << error->what();
        EXPECT_EQ(error->SqlState(), c.sqlState) << error->what();
        EXPECT_EQ(std::string(error->what()).rfind("[" + c.sqlState + "] ", 0), 0u)
            << error->what();
        EXPECT_EQ(error->DataRefused(), c.dataRefused);
        EXPECT_FALSE(error->ConnectionLost());
        std::vector<std::vector<std::string>> stored;
        for (const std::string& h : c.stored) stored.push_back({h});
        EXPECT_EQ(Db().Query("SELECT hostname FROM dns ORDER BY hostname"), stored);
        // The connection stays usable.
        Command(connection).Execute("DELETE FROM dns; " + DnsInsert("z"));
        EXPECT_EQ(Count("dns"), "1");
    }
}

TEST_F(MariaDbTest, LargeBatchRunsWhole) {
    std::string text;
    // There are 500 inserts, each ended by ';' and a newline, so the text finishes with an empty
    // part after the last separator.
    for (int i = 0; i < 500; ++i) text += DnsInsert("h" + std::to_string(i), i) + ";\n";
    Connection connection;
    connection.Open(Db().OdbcConnectionString());
    // Statements the driver runs one by one are prepared on the server; a batch that goes
    // whole prepares nothing (the status query may count itself).
    auto prepared = [&] {
        // Reads the session's server-side prepare counter through the connection under test.
        // value_or turns a missing value into -1 instead of failing in stoi.
        DataSet data(connection);
        data.Open("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
        return std::stoi(data.Field(1).value_or("-1"));
    };
    const int preparedBefore = prepared();
    Command(connection).Execute(text);
    // At most one prepare is allowed, which the status query itself may account for; 500 inserts
    // run one by one would add hundreds.
    EXPECT_LE(prepared() - preparedBefore, 1);
    // A text holding only a comment and a separator is accepted and runs nothing.
    Command(connection).Execute("  -- nothing to do\n ; ");
    EXPECT_EQ(Count("dns"), "500");
}

// Bytes of a statement text reach a binary column unchanged, and UTF-8 text a text column.
TEST_F(MariaDbTest, BytesPassUnchanged) {
    std::string high;
    // Every byte value from 0x80 through 0xFF, 128 in all, in ascending order.
    for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    Connection connection;
    connection.Open(Db().AdoConnectionString());
    Command(connection).Execute(DnsInsert(high, 1) + ";" + DnsInsert(cyrillic, 2) +
                                ";INSERT INTO version (version) VALUES ('" + cyrillic + "')");
    DataSet data(connection);
    // Comparing the server's HEX of the stored column with Hex of the sent bytes shows that the
    // stored bytes are exactly those sent.
    data.Open("SELECT hostname, HEX(hostname) FROM dns ORDER BY client");
    ASSERT_EQ(data.RecordCount(), 2u);
    EXPECT_EQ(data.Field(0), high);
    EXPECT_EQ(data.Field(1), Hex(high));
    data.Next();
    EXPECT_EQ(data.Field(0), cyrillic);
    data.Open("SELECT version, HEX(version), CHAR_LENGTH(version) FROM version");
    ASSERT_EQ(data.RecordCount(), 1u);
    EXPECT_EQ(data.Field(0), cyrillic);
    EXPECT_EQ(data.Field(1), Hex(cyrillic));
    // A CHAR_LENGTH of 6 for these 12 bytes shows that the server stored six UTF-8 characters
    // rather than twelve single-byte ones.
    EXPECT_EQ(data.Field(2), "6");
    // The bytes also find their row.
    data.Open("SELECT client FROM dns WHERE hostname = '" + high + "'");
    ASSERT_EQ(data.RecordCount(), 1u);
    EXPECT_EQ(data.Field(0), "1");
}

TEST_F(MariaDbTest, TransactionsCommitAndRollBack) {
    Connection connection;
    connection.Open(Db().OdbcConnectionString());
    Command command(connection);

    // Inside the transaction the inserts are not committed, and Count reads through another
    // connection, so it still sees 0.
    connection.BeginTransaction();
    command.Execute(DnsInsert("a") + ";" + DnsInsert("b"));
    EXPECT_EQ(Count("dns"), "0");  // not visible to another connection yet
    connection.Rollback();
    EXPECT_EQ(Count("dns"), "0");

    connection.BeginTransaction();
    command.Execute(DnsInsert("c"));
    connection.Commit();
    EXPECT_EQ(Count("dns"), "1");

    // After the transaction auto-commit is back.
    command.Execute(DnsInsert("d"));
    EXPECT_EQ(Count("dns"), "2");

    // A failed statement in a transaction leaves the earlier ones to Rollback.
    connection.BeginTransaction();
    // e is inserted, then the second c collides with the committed one and fails as statement 1.
    // The Rollback removes e, so the count stays at 2.
    const auto error = Failure([&] { command.Execute(DnsInsert("e") + ";" + DnsInsert("c")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->StatementIndex(), 1u);
    connection.Rollback();
    EXPECT_EQ(Count("dns"), "2");

    // Closing in the middle of a transaction drops it.
    connection.BeginTransaction();
    command.Execute(DnsInsert("f"));
    connection.Close();
    // The count of 2 comes from c and d alone, so f was discarded.
    EXPECT_EQ(Count("dns"), "2");
}

// When the server goes away every kind of call says so, and a new connection works once
// it is back.
TEST_F(MariaDbTest, ConnectionLostWhenServerDies) {
    // Restarts the server on every way out of the test, failed assertions included, unless the
    // test has already restarted it. Later tests therefore find it running.
    struct Restarter {
        bool needed = true;
        ~Restarter() {
            if (needed) TestMariaDb::Instance().Restart();
        }
    } restart;

    Connection connection;
    connection.Open(Db().OdbcConnectionString());
    // Killed while a batch is in its second statement.
    std::thread killer([] {
        // The half-second delay lets the first insert finish and DO SLEEP(10) begin, so the kill
        // lands in statement 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        TestMariaDb::Instance().Kill();
    });
    const auto midBatch = Failure([&] {
        Command(connection).Execute(DnsInsert("a") + "; DO SLEEP(10); " + DnsInsert("b"));
    });
    killer.join();
    ASSERT_TRUE(midBatch);
    EXPECT_EQ(midBatch->StatementIndex(), 1u) << midBatch->what();
    EXPECT_TRUE(midBatch->ConnectionLost())
        << midBatch->SqlState() << " " << midBatch->NativeError() << " " << midBatch->what();

    // After the kill, each kind of call must report a lost connection and no refused data: a
    // single statement, a batch, a query, a BeginTransaction, and an Open on a fresh Connection.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"single statement", [&] { Command(connection).Execute(DnsInsert("a")); }},
        {"batch", [&] { Command(connection).Execute(DnsInsert("a") + ";" + DnsInsert("b")); }},
        {"query", [&] { DataSet(connection).Open("SELECT * FROM dns"); }},
        {"begin", [&] { connection.BeginTransaction(); }},
        {"open", [&] { Connection().Open(Db().OdbcConnectionString()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto error = Failure(call);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->ConnectionLost())
            << error->SqlState() << " " << error->NativeError() << " " << error->what();
        EXPECT_FALSE(error->DataRefused());
    }

    Db().Restart();
    restart.needed = false;
    // Close and then Open on the same object must give a working session against the restarted
    // server.
    connection.Close();
    connection.Open(Db().OdbcConnectionString());
    Command(connection).Execute("DELETE FROM dns;" + DnsInsert("after"));
    EXPECT_EQ(Count("dns"), "1");
}

// A session is ended only in the run of the server that gave it: the next run numbers its
// sessions from the start again. The test's user has privileges on its database only.
TEST_F(MariaDbTest, SessionIsEndedOnlyInItsServerRun) {
    // left holds the session to be ended, and other is the second connection that ends it.
    Connection left, other;
    left.Open(Db().OdbcConnectionString());
    other.Open(Db().OdbcConnectionString());
    // No session is known before AskSession is called. Afterwards KnownSession points at the same
    // object that AskSession returns.
    EXPECT_EQ(left.KnownSession(), nullptr);
    // The session is copied by value, so it outlives left's Close and the restart below.
    const odbc::Session session = left.AskSession();
    ASSERT_EQ(left.KnownSession(), &left.AskSession());
    DataSet id(left);
    id.Open("SELECT CONNECTION_ID()");
    // The session id equals the server's CONNECTION_ID for that connection.
    EXPECT_EQ(*id.Field(0), std::to_string(session.id));
    // Both connections report the same server start, which ties a session to one run of the
    // server.
    EXPECT_EQ(other.AskSession().serverStart, session.serverStart);

    // The same id with another run's start names another session.
    for (const long long apart : {-2, 2}) {
        odbc::Session elsewhere = session;
        elsewhere.serverStart += apart;
        EXPECT_FALSE(other.EndSession(elsewhere));
    }
    // left still works after both refused attempts.
    DataSet(left).Open("SELECT 1");
    EXPECT_TRUE(other.EndSession(session));
    const auto ended = Failure([&] { DataSet(left).Open("SELECT 1"); });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ConnectionLost()) << ended->what();
    EXPECT_FALSE(other.EndSession(session));  // gone already
    left.Close();
    EXPECT_EQ(left.KnownSession(), nullptr);

    // Restarted, the server gives the old session's id to a new one, which stays.
    Db().Restart();
    Connection reused;
    // Reconnects until the restarted server hands out session.id again. Each new id must be no
    // greater than the old one, and the loop stops when they are equal.
    for (;;) {
        reused.Open(Db().OdbcConnectionString());
        const odbc::Session& now = reused.AskSession();
        ASSERT_LE(now.id, session.id);
        if (now.id == session.id) break;
    }
    other.Open(Db().OdbcConnectionString());
    // The reused id now carries the new run's start, so it does not match session and EndSession
    // refuses; the SELECT below shows the new session survived.
    EXPECT_FALSE(other.EndSession(session));
    DataSet(reused).Open("SELECT 1");
}

}  // namespace
}  // namespace zabrn
