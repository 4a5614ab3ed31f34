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

TEST(HidePasswords, EveryPasswordLiteralAndNothingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"CREATE USER 'zabrn'@'localhost' IDENTIFIED BY 'it''s \\' \"$x\" \\\\ ;';",
         "CREATE USER 'zabrn'@'localhost' IDENTIFIED BY '********';"},
        {"GRANT USAGE ON * . * TO 'u'@'localhost' identified   by\n\"p\" WITH MAX_QUERIES_PER_HOUR 0 ;",
         "GRANT USAGE ON * . * TO 'u'@'localhost' identified   by\n\"********\" WITH MAX_QUERIES_PER_HOUR 0 ;"},
        {"SET PASSWORD FOR root@localhost = PASSWORD('r''oot\\\\');",
         "SET PASSWORD FOR root@localhost = PASSWORD('********');"},
        {"SET PASSWORD = password ( 'x' )", "SET PASSWORD = password ( '********' )"},
        {"ALTER USER u IDENTIFIED BY PASSWORD '*94BDCEBE19083CE2A1F959FD02F964C7AF4CFC29'",
         "ALTER USER u IDENTIFIED BY PASSWORD '********'"},
        {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('s'), u2 IDENTIFIED WITH x AS 'h'",
         "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('********'), u2 IDENTIFIED WITH x AS '********'"},
        // A literal left open hides everything after it.
        {"CREATE USER u IDENTIFIED BY 'abc", "CREATE USER u IDENTIFIED BY '********'"},
        // Texts, names and error messages that hold no password stay as they are.
        {"SELECT 'IDENTIFIED BY', `by` 'x', \"by\" 'y' FROM t WHERE a AS 'z'",
         "SELECT 'IDENTIFIED BY', `by` 'x', \"by\" 'y' FROM t WHERE a AS 'z'"},
        {"ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'zabrn'@'localhost'\n",
         "ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'zabrn'@'localhost'\n"},
        {"ERROR 2002 (HY000): Can't connect to local server through socket '/run/x.sock' (2)\n",
         "ERROR 2002 (HY000): Can't connect to local server through socket '/run/x.sock' (2)\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HidePasswords(c.text), c.shown) << c.text;
}

TEST(PasswordFilter, HoldsAPrintedStatementUntilItsClosingLine) {
    // The client's report of a failing statement, as it arrives in pieces.
    const std::string report =
        "--------------\n"
        "CREATE USER 'zabrn'@'localhost' IDENTIFIED BY 'line one\n"
        "line two'\n"
        "--------------\n"
        "\n"
        "ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'zabrn'@'localhost'\n";
    const std::string shown =
        "--------------\n"
        "CREATE USER 'zabrn'@'localhost' IDENTIFIED BY '********'\n"
        "--------------\n"
        "\n"
        "ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'zabrn'@'localhost'\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, report.size()}) {
        PasswordFilter filter;
        std::string out;
        for (std::size_t at = 0; at < report.size(); at += piece) {
            out += filter.Feed(std::string_view(report).substr(at, piece));
            // Nothing of the statement goes on before its closing line.
            if (at + piece < report.find("--------------\n\nERROR")) {
                EXPECT_EQ(out, "") << piece;
            }
        }
        out += filter.Finish();
        EXPECT_EQ(out, shown) << piece;
    }
    // A line outside a statement goes on as soon as it ends; an open statement at the end
    // is shown hidden.
    PasswordFilter filter;
    EXPECT_EQ(filter.Feed("ERROR 1045 (28000): Access denied\nWARN"), "ERROR 1045 (28000): Access denied\n");
    EXPECT_EQ(filter.Feed("ING\n--------------\nSET PASSWORD = PASSWORD('x"), "WARNING\n");
    EXPECT_EQ(filter.Finish(), "--------------\nSET PASSWORD = PASSWORD('********'");
}
