// The installation's server programs, the parts that decide without running anything: the
// client's command line, the server's settings as MariaDB prints them, where Apache listens.
#include <gtest/gtest.h>

#include "apache.h"
#include "mariadb.h"
#include "stack.h"

using namespace zabrn::stack;

namespace {

using Args = std::vector<std::string>;

struct ClientCase {
    Args given;
    bool socket;  // the client is sent to the rendered socket
};

}  // namespace

TEST(ClientArguments, LocalhostMeansTheRenderedSocket) {
    const std::string ini = "/opt/zabrn/mysql/my.ini";
    const std::vector<ClientCase> cases = {
        {{"-h", "localhost", "-P", "3306", "-u", "root", "-e", "SELECT 1"}, true},
        {{"-u", "root"}, true},
        {{"--host=localhost", "--port=3307"}, true},
        {{"-hlocalhost", "-P3306"}, true},
        // A statement that looks like an option is not read as one.
        {{"-u", "root", "-e", "-h db.example"}, true},
        {{"-h", "db.example", "-P", "3306"}, false},
        {{"--host=127.0.0.1"}, false},
        {{"-hdb.example"}, false},
        {{"-h", "localhost", "-S", "/run/other.sock"}, false},
        {{"-h", "localhost", "--protocol=tcp"}, false},
        {{"--socket=/run/other.sock"}, false},
    };
    for (const ClientCase& c : cases) {
        const Args out = ClientArguments(c.given, ini);
        Args expected{"--defaults-file=" + ini, "--default-character-set=utf8mb4"};
        expected.insert(expected.end(), c.given.begin(), c.given.end());
        if (c.socket) expected.push_back("--protocol=socket");
        EXPECT_EQ(out, expected) << testing::PrintToString(c.given);
    }
    // Without a rendered my.ini the client gets what was given, in utf8mb4.
    const Args given{"-h", "localhost", "-u", "root"};
    EXPECT_EQ(ClientArguments(given, {}), (Args{"--default-character-set=utf8mb4", "-h", "localhost", "-u", "root"}));
}

TEST(ServerOptions, AsMariaDbPrintsThem) {
    const ServerOptions options = ParseServerOptions(
        "--user=nobody\n"
        "--datadir=/old\n"
        "--port=3306\n"
        "--pid_file=/opt/my zabrn/mysql/run/mysqld.pid\n"
        "--socket=/opt/my zabrn/mysql/run/mysqld.sock\n"
        "--datadir=/opt/my zabrn/mysql/data\n"
        "--user=mysql\n"
        "--skip-log-bin\n");
    EXPECT_EQ(options.dataDir, "/opt/my zabrn/mysql/data");
    EXPECT_EQ(options.socket, "/opt/my zabrn/mysql/run/mysqld.sock");
    EXPECT_EQ(options.pidFile, "/opt/my zabrn/mysql/run/mysqld.pid");
    EXPECT_EQ(options.user, "mysql");
    EXPECT_TRUE(ParseServerOptions("").dataDir.empty());
}

TEST(ServerUnit, RunsTheServerWithTheRenderedFileAndWaitsForIt) {
    const std::string text = ServerUnitText("Zabrin DB", "/usr/sbin/mariadbd", "/opt/my zabrn/mysql/my.ini");
    EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=/usr/sbin/mariadbd \"--defaults-file=/opt/my zabrn/mysql/my.ini\"\n"),
              std::string::npos)
        << text;
    EXPECT_THROW(ServerUnitText("x", "/usr/sbin/mariadbd", "/opt/it's/my.ini"), std::invalid_argument);
}

TEST(WebUnit, RunsApacheInTheForegroundWithTheRenderedFile) {
    const std::string text = WebUnitText("Zabrin Web", "/usr/sbin/apache2", "/opt/my zabrn/apache/conf/httpd.conf");
    EXPECT_NE(text.find("\nExecStart=/usr/sbin/apache2 -f \"/opt/my zabrn/apache/conf/httpd.conf\" -DFOREGROUND\n"),
              std::string::npos)
        << text;
}

TEST(ListenEndpoint, FirstListenLine) {
    struct Case {
        std::string conf;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"Listen 192.168.1.5:8080\n", "192.168.1.5", 8080},
        {"Listen 0.0.0.0:80\n", "127.0.0.1", 80},
        {"Listen *:81\n", "127.0.0.1", 81},
        {"  listen 8081\n", "127.0.0.1", 8081},
        {"Listen [::]:82\n", "::1", 82},
        {"Listen [fe80::1]:83\n", "fe80::1", 83},
        {"# Listen 10.0.0.1:1\nServerName x\nListen 127.0.0.1:84\nListen 127.0.0.1:85\n", "127.0.0.1", 84},
        {"ServerName x\n", "", 0},
    };
    for (const Case& c : cases) {
        const Endpoint endpoint = ListenEndpoint(c.conf);
        EXPECT_EQ(endpoint.host, c.host) << c.conf;
        EXPECT_EQ(endpoint.port, c.port) << c.conf;
    }
    EXPECT_THROW(ListenEndpoint("Listen 127.0.0.1:http\n"), Failure);
}

TEST(UnitName, EscapedServiceName) {
    EXPECT_EQ(UnitName("Zabrin DB"), "Zabrin\\x20DB.service");
    EXPECT_THROW(UnitName(""), Failure);
}

TEST(HidePasswords, EveryLiteralOfAStatementThatSetsOrChecksAPassword) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"CREATE USER 'zabrn'@'localhost' IDENTIFIED BY 'it''s \\' \"$x\" \\\\ ;';",
         "CREATE USER '********'@'********' IDENTIFIED BY '********';"},
        {"GRANT USAGE ON * . * TO 'u'@'localhost' identified   by\n\"p\" WITH MAX_QUERIES_PER_HOUR 0 ;",
         "GRANT USAGE ON * . * TO '********'@'********' identified   by\n\"********\" WITH MAX_QUERIES_PER_HOUR 0 ;"},
        {"SET PASSWORD FOR root@localhost = PASSWORD('r''oot\\\\');",
         "SET PASSWORD FOR root@localhost = PASSWORD('********');"},
        {"SET PASSWORD FOR x = 'abc'", "SET PASSWORD FOR x = '********'"},
        {"select old_password('abc'), 'x'", "select old_password('********'), '********'"},
        {"ALTER USER u IDENTIFIED WITH mysql_native_password BY 'p' OR unix_socket",
         "ALTER USER u IDENTIFIED WITH mysql_native_password BY '********' OR unix_socket"},
        {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('s'), u2 IDENTIFIED WITH x AS 'h'",
         "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('********'), u2 IDENTIFIED WITH x AS '********'"},
        // Character set introducers stay, their texts go.
        {"ALTER USER u IDENTIFIED BY _utf8mb4'p', v IDENTIFIED BY N'q', w IDENTIFIED BY X'71'",
         "ALTER USER u IDENTIFIED BY _utf8mb4'********', v IDENTIFIED BY N'********', w IDENTIFIED BY X'********'"},
        // A literal left open hides everything after it; a quote in a name opens none.
        {"CREATE USER u IDENTIFIED BY 'abc", "CREATE USER u IDENTIFIED BY '********'"},
        {"GRANT ALL ON `it's`.* TO u IDENTIFIED BY 'p'", "GRANT ALL ON `it's`.* TO u IDENTIFIED BY '********'"},
        // Nor does one in a comment; what an executable comment holds is read as the statement.
        {"ALTER USER u IDENTIFIED BY /* it's */ 'p' # it's\n-- it's\n, v IDENTIFIED BY 'q'--'x'",
         "ALTER USER u IDENTIFIED BY /* it's */ '********' # it's\n-- it's\n, v IDENTIFIED BY '********'--'********'"},
        {"SET PASSWORD = /*!100000 'p' */ '#q'", "SET PASSWORD = /*!100000 '********' */ '********'"},
        // Statements that neither set nor check a password stay as they are, whatever their
        // texts hold.
        {"SELECT 'IDENTIFIED BY', \"PASSWORD('x')\" FROM t WHERE a = 'z'",
         "SELECT 'IDENTIFIED BY', \"PASSWORD('x')\" FROM t WHERE a = 'z'"},
        {"GRANT ALL PRIVILEGES ON `zabrn` . * TO 'zabrn'@'localhost';",
         "GRANT ALL PRIVILEGES ON `zabrn` . * TO 'zabrn'@'localhost';"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HidePasswords(c.text), c.shown) << c.text;
}

namespace {

// What the filter passes on when fed the text in pieces of the given size: the text that
// each Feed let go, and what Finish gave at the end.
struct Passed {
    std::string atOnce, atEnd;
};

Passed Filter(PasswordFilter& filter, PasswordFilter::Stream stream, const std::string& text, std::size_t piece) {
    Passed passed;
    for (std::size_t at = 0; at < text.size(); at += piece)
        passed.atOnce += filter.Feed(stream, std::string_view(text).substr(at, piece));
    return passed;
}

}  // namespace

TEST(PasswordFilter, AStatementWithAPasswordAndItsErrorAreShownHidden) {
    // The client's report of a failing statement whose password holds a line of dashes, as
    // it arrives in pieces; the server quotes the statement from the error on.
    const std::string report =
        "--------------\n"
        "CREATE USER 'zabrn'@'localhost' IDENTIFIED BY 'line one\n"
        "--------------\n"
        "it''s' bogus\n"
        "--------------\n"
        "\n"
        "ERROR 1064 (42000) at line 1: You have an error in your SQL syntax; check the manual that corresponds to "
        "your MariaDB server version for the right syntax to use near 'bogus' at line 1\n";
    const std::string shown =
        "--------------\n"
        "CREATE USER '********'@'********' IDENTIFIED BY '********' bogus\n"
        "--------------\n"
        "\n"
        "ERROR 1064 (42000) at line 1: You have an error in your SQL syntax; check the manual that corresponds to "
        "your MariaDB server version for the right syntax to use near '********'\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, report.size()}) {
        PasswordFilter filter;
        const Passed passed = Filter(filter, PasswordFilter::kErrors, report, piece);
        // The statement goes on once it is whole, its error once nothing more can follow.
        EXPECT_EQ(passed.atOnce, shown.substr(0, shown.find("\n\nERROR") + 1)) << piece;
        const PasswordFilter::Rest rest = filter.Finish();
        EXPECT_EQ(passed.atOnce + rest.errors, shown) << piece;
        EXPECT_EQ(rest.output, "");
    }
}

TEST(PasswordFilter, ErrorsHiddenFromTheirFirstQuoteOnAfterAPasswordOnly) {
    struct Case {
        std::string statement;
        std::string error;
        std::string shown;  // the error as it is passed on
    };
    const std::vector<Case> cases = {
        // Cut in the middle of a literal, with a line break in it.
        {"SET PASSWORD FOR x = PASSWORD(\"a\nb\") bogus",
         "ERROR 1064 (42000) at line 1: ... near 'PASSWORD(\"a\nb\") bogus' at line 1\nERROR 1133 (28000): Can't x 'y'\n",
         "ERROR 1064 (42000) at line 1: ... near '********'\nERROR 1133 (28000): Can't x '********'\n"},
        {"ALTER USER u IDENTIFIED BY 'p'", "ERROR 1396 (HY000) at line 1: Operation ALTER USER failed for 'u'@'%'\n",
         "ERROR 1396 (HY000) at line 1: Operation ALTER USER failed for '********'\n"},
        {"GRANT ALL ON `d`.* TO 'u'@'localhost'",
         "ERROR 1044 (42000) at line 1: Access denied for user 'u'@'localhost' to database 'd'\n",
         "ERROR 1044 (42000) at line 1: Access denied for user 'u'@'localhost' to database 'd'\n"},
    };
    for (const Case& c : cases) {
        PasswordFilter filter;
        std::string passed = filter.Feed(PasswordFilter::kErrors, "--------------\n" + c.statement + "\n--------------\n\n");
        passed += filter.Feed(PasswordFilter::kErrors, c.error);
        passed += filter.Finish().errors;
        EXPECT_EQ(passed, "--------------\n" + HidePasswords(c.statement) + "\n--------------\n\n" + c.shown)
            << c.statement;
    }
}

// With -v every statement is shown on standard output, which the client writes when it has
// ended; the error comes on standard error before it.
TEST(PasswordFilter, ErrorsBeforeAnyStatementHiddenWhenEitherStreamShowsAPassword) {
    const std::string error = "ERROR 1064 (42000) at line 2: ... near 'BY 'pw'' at line 1\n";
    const std::string echo = "--------------\nSELECT 'a'\n--------------\n\na\n";
    for (const bool password : {false, true}) {
        PasswordFilter filter;
        EXPECT_EQ(filter.Feed(PasswordFilter::kErrors, error), "");
        const std::string statement = password ? "CREATE USER u IDENTIFIED BY 'pw'" : "SELECT 'b'";
        std::string output = filter.Feed(PasswordFilter::kOutput, echo);
        EXPECT_EQ(output, echo) << "no password: shown as soon as it ends";
        output += filter.Feed(PasswordFilter::kOutput, "--------------\n" + statement + "\n--------------\n\n");
        const PasswordFilter::Rest rest = filter.Finish();
        EXPECT_EQ(output + rest.output, echo + "--------------\n" + HidePasswords(statement) + "\n--------------\n\n");
        EXPECT_EQ(rest.errors, password ? "ERROR 1064 (42000) at line 2: ... near '********'\n" : error);
    }
    // Lines outside statements go on as soon as they end on standard output, and on
    // standard error once a statement comes there.
    PasswordFilter filter;
    EXPECT_EQ(filter.Feed(PasswordFilter::kOutput, "1\n2"), "1\n");
    EXPECT_EQ(filter.Feed(PasswordFilter::kErrors, "Warning: 'w'\n"), "");
    EXPECT_EQ(filter.Feed(PasswordFilter::kErrors, "--------------\nSELECT 'x'\n"), "Warning: 'w'\n");
    const PasswordFilter::Rest rest = filter.Finish();
    EXPECT_EQ(rest.output, "2");
    EXPECT_EQ(rest.errors, "--------------\nSELECT 'x'\n");
}
