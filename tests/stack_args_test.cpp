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
        Args expected{"--defaults-file=" + ini};
        expected.insert(expected.end(), c.given.begin(), c.given.end());
        if (c.socket) expected.push_back("--protocol=socket");
        EXPECT_EQ(out, expected) << testing::PrintToString(c.given);
    }
    // Without a rendered my.ini the client gets what was given.
    const Args given{"-h", "localhost", "-u", "root"};
    EXPECT_EQ(ClientArguments(given, {}), given);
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
