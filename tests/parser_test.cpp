#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "parser.h"

using namespace zabrn;

namespace {

struct RecordingHost : EngineHost {
    std::vector<std::string> errors, lines, stats, exceptions;
    void LogError(std::string_view t) override { errors.emplace_back(t); }
    void ShowSyslogLine(std::string_view t) override { lines.emplace_back(t); }
    void ShowStat(std::string_view t) override { stats.emplace_back(t); }
    void ShowException(std::string_view t) override { exceptions.emplace_back(t); }
};

constexpr std::uint32_t kDevice = 3232235777u;  // 192.168.1.1
const std::string kHeader = "<6>2009-03-01 10:15:07 fw1 CONN: ";

std::string Conn(const std::string& fields) { return kHeader + "event=conn_close " + fields; }

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ini = IniFile::Parse(
            "[daemon]\nfilter=6\ndrop=4\nhttp=5\nwanif=wan1\nignore=lan1,lan2\n"
            "[wan]\n203.0.113.1=WAN1\n"
            "[sat_ips]\nWebRule=192.168.1.20\n");
        settings = ReadDaemonSettings(ini);
        lists = BuildInterfaceLists(ini);
        parser.Configure(&settings, &ini, &lists);
        parser.SetClock([this] { return now; });
    }
    void Parse(const std::string& line) { parser.ProcessFilterString(line, kDevice); }
    const TFilterRec& Row(std::size_t i) { return filter.Rows().at(i); }

    IniFile ini;
    DaemonSettings settings;
    InterfaceLists lists;
    RecordingHost host;
    FilterTable filter;
    DnsTable dns;
    RecordParser parser{host, filter, dns};
    std::time_t now = 1236075307;  // a fixed instant; its minute is what the rows carry
};

}  // namespace

TEST_F(ParserTest, OutgoingConnectionAggregatesPerKey) {
    const std::string bucket(MinuteBucket().Of(now));
    const std::string base = "connrecvif=lan conndestif=wan1 connsrcip=192.168.1.10 conndestip=8.8.8.8 "
                             "conndestport=80 origsent=1200 termsent=5400 srcusername=bob";
    Parse(Conn(base));
    Parse(Conn(base));
    ASSERT_EQ(filter.Size(), 1u);
    EXPECT_EQ(Row(0).DateTime, bucket);
    EXPECT_EQ(Row(0).Source, 3232235786u);
    EXPECT_EQ(Row(0).Destination, 134744072u);
    EXPECT_EQ(Row(0).Device, kDevice);
    EXPECT_EQ(Row(0).RemoteIf, "wan1");
    EXPECT_EQ(Row(0).Port, 80);
    EXPECT_EQ(Row(0).User, "bob");
    EXPECT_EQ(Row(0).Transmitted, 2400);
    EXPECT_EQ(Row(0).Received, 10800);
    // Each line carries its own record's counts, not the row's sums.
    const std::string line = "FILTER S=3232235786, D=134744072, T=1200, R=5400 ";
    EXPECT_EQ(host.stats, (std::vector<std::string>{line, line}));

    // Another user (by case) or another minute makes another row.
    Parse(Conn("connrecvif=lan conndestif=wan1 connsrcip=192.168.1.10 conndestip=8.8.8.8 "
               "conndestport=80 origsent=1 termsent=1 srcusername=Bob"));
    now += 60;
    Parse(Conn(base));
    EXPECT_EQ(filter.Size(), 3u);
    EXPECT_NE(Row(2).DateTime, bucket);
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(ParserTest, ConnectionDirectionsAndMappings) {
    struct Case {
        std::string fields;
        std::uint32_t source, destination;
        std::int64_t transmitted, received;
        std::string remoteIf;
        std::int32_t port;
    };
    const Case cases[] = {
        // Core is mapped through [wan] by the translated source address, taken as written.
        {"connrecvif=lan conndestif=Core connsrcip=10.0.0.5 conndestip=8.8.4.4 connnewsrcip=203.0.113.1 "
         "conndestport=443 origsent=10 termsent=20",
         167772165u, 134743044u, 10, 20, "WAN1", 443},
        {"connrecvif=lan conndestif=CORE connsrcip=10.0.0.5 conndestip=8.8.4.4 connnewsrcip=198.51.100.9 "
         "conndestport=443 origsent=10 termsent=20",
         167772165u, 134743044u, 10, 20, "core", 443},
        // Incoming on a WAN interface: counts swapped, the client is the internal server.
        {"connrecvif=WAN1 conndestif=dmz connsrcip=198.51.100.7 conndestip=203.0.113.1 rule=webrule "
         "conndestport=8080x origsent=100 termsent=900",
         3232235796u, 3325256711u, 900, 100, "wan1", 8080},
        {"connrecvif=wan1 conndestif=dmz connsrcip=198.51.100.7 conndestip=192.168.1.30 rule=other "
         "origsent=100 termsent=900",
         3232235806u, 3325256711u, 900, 100, "wan1", 0},
        // A negative count is a count.
        {"connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 origsent=-5 termsent=10",
         167772165u, 134743044u, -5, 10, "wan1", 0},
    };
    for (const auto& c : cases) {
        filter.Take();
        Parse(Conn(c.fields));
        ASSERT_EQ(filter.Size(), 1u) << c.fields;
        EXPECT_EQ(Row(0).Source, c.source) << c.fields;
        EXPECT_EQ(Row(0).Destination, c.destination) << c.fields;
        EXPECT_EQ(Row(0).Transmitted, c.transmitted) << c.fields;
        EXPECT_EQ(Row(0).Received, c.received) << c.fields;
        EXPECT_EQ(Row(0).RemoteIf, c.remoteIf) << c.fields;
        EXPECT_EQ(Row(0).Port, c.port) << c.fields;
    }
    EXPECT_TRUE(host.errors.empty());
}

TEST_F(ParserTest, RecordsThatCountNothing) {
    struct Case {
        std::string line;
        std::string error;  // expected LogError prefix, empty for a silent ignore
    };
    const std::string zero = Conn("connrecvif=lan conndestif=wan1 connsrcip=10.0.0.5 conndestip=8.8.4.4 origsent=0 termsent=0");
    const std::string toWan = Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=203.0.113.1 origsent=5 termsent=5");
    const Case cases[] = {
        {zero, "PROCESSED_BUT_ZERO "},
        {toWan, "PROCESSED_BUT_ZERO "},
        {Conn("connrecvif=LAN1 conndestif=lan2 connsrcip=10.0.0.5 conndestip=10.0.0.6 origsent=5 termsent=5"), ""},
        {Conn("connrecvif=wan1 connsrcip=203.0.113.1 conndestip=8.8.8.8 origsent=5 termsent=5"), ""},
        {kHeader + "event=conn_open connrecvif=lan connsrcip=10.0.0.5 conndestip=8.8.8.8 origsent=5", ""},
        {"<7>a b c d event=conn_close origsent=5", ""},           // no configured priority
        {"x b c d event=conn_close origsent=5", ""},              // empty priority
        {"", "PROCESS "},
        {"<6>only three", "PROCESS "},
        {Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=8.8.8.8 origsent=abc termsent=1"), "PROCESS "},
        {Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=8.8.8.8 origsent=2147483648 termsent=1"), "PROCESS "},
        {Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=host.example origsent=1 termsent=1"), "PROCESS "},
        {Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=8.8.8.8 termsent=1"), "PROCESS "},
        {std::string("<6>a b c\0 event=conn_close connsrcip=10.0.0.5 conndestip=8.8.8.8 origsent=1", 75),
         "PROCESS "},
        {Conn("connrecvif=\"lan \"\"x\" connsrcip=10.0.0.5 conndestip=\"8.8.8.8 origsent=1"), "PROCESS "},
    };
    for (const auto& c : cases) {
        host.errors.clear();
        Parse(c.line);
        EXPECT_EQ(filter.Size(), 0u) << c.line;
        if (c.error.empty())
            EXPECT_TRUE(host.errors.empty()) << c.line;
        else
            EXPECT_EQ(host.errors, std::vector<std::string>{c.error + c.line}) << c.line;
    }
    EXPECT_TRUE(host.stats.empty());
}

TEST_F(ParserTest, DroppedPackets) {
    const std::string drop = "<4>2009-03-01 10:15:07 fw1 DROP: event=ruleset_drop_packet recvif=WAN1 "
                             "srcip=198.51.100.7 destport=8080x srcusername=eve ";
    Parse(drop + "ipdatalen=0");
    Parse(drop + "ipdatalen=60");
    ASSERT_EQ(filter.Size(), 1u);
    EXPECT_EQ(Row(0).Source, 0u);
    EXPECT_EQ(Row(0).Destination, 3325256711u);
    EXPECT_EQ(Row(0).Transmitted, 0);
    EXPECT_EQ(Row(0).Received, 60);
    EXPECT_EQ(Row(0).RemoteIf, "wan1");
    EXPECT_EQ(Row(0).Port, 8080);
    EXPECT_EQ(Row(0).User, "");
    EXPECT_EQ(host.stats, (std::vector<std::string>{"DROP D=3325256711, R=0 ", "DROP D=3325256711, R=60 "}));

    // Not on a WAN interface, or another event: ignored without a trace.
    Parse("<4>a b c d event=ruleset_drop_packet recvif=lan srcip=1.2.3.4 ipdatalen=5");
    Parse("<4>a b c d event=other recvif=wan1 srcip=1.2.3.4 ipdatalen=5");
    EXPECT_EQ(filter.Size(), 1u);
    EXPECT_TRUE(host.errors.empty());
    Parse("<4>a b c d event=ruleset_drop_packet recvif=wan1 srcip=1.2.3 ipdatalen=5");
    EXPECT_EQ(host.errors.size(), 1u);
}

TEST_F(ParserTest, WebRequests) {
    const std::string head = "<5>2009-03-01 10:15:07 fw1 WEB: event=request_url ";
    struct Case {
        std::string fields;
        std::string hostName;  // empty: no row
        std::uint32_t client;
    };
    const Case cases[] = {
        {"connsrcip=192.168.1.10 url=\"portal/index.html\" action=allow", "portal", 3232235786u},
        // Quoted and last: the text after " url=" runs to a blank that never comes.
        {"connsrcip=192.168.1.10 url=\"portal/index.html\"", "", 0},
        {"host=192.168.1.11 connsrcip=192.168.1.10 url=example.org/a/b", "example.org", 3232235787u},
        {"connsrcip=192.168.1.10 url=/index.html", "", 0},
        {"connsrcip=192.168.1.10 url=http://example.org/", "", 0},
        {"connsrcip=192.168.1.10 url=example.org:8080/x", "", 0},
        {"connsrcip=192.168.1.10 notaurl", "", 0},
        {"url=example.org/x", "", 0},  // no client address
        // "url=" glued to the text before it is set apart and read again.
        {"connsrcip=192.168.1.12 refurl=glued.example/x tail", "glued.example", 3232235788u},
    };
    for (const auto& c : cases) {
        dns.Take();
        host.stats.clear();
        Parse(head + c.fields);
        if (c.hostName.empty()) {
            EXPECT_TRUE(dns.Empty()) << c.fields;
            continue;
        }
        ASSERT_EQ(dns.Size(), 1u) << c.fields;
        EXPECT_EQ(dns.Rows()[0].HostName, c.hostName);
        EXPECT_EQ(dns.Rows()[0].Client, c.client);
        EXPECT_EQ(host.stats, std::vector<std::string>{"DNS " + c.hostName});
    }
    EXPECT_TRUE(host.errors.empty());

    // A repeated pair makes no second row and no second line, until the table is taken.
    dns.Take();
    host.stats.clear();
    Parse(head + "connsrcip=10.0.0.1 url=a.example/1");
    Parse(head + "connsrcip=10.0.0.1 url=a.example/2");
    Parse(head + "connsrcip=10.0.0.2 url=a.example/2");
    EXPECT_EQ(dns.Size(), 2u);
    EXPECT_EQ(host.stats.size(), 2u);
    dns.Take();
    Parse(head + "connsrcip=10.0.0.1 url=a.example/1");
    EXPECT_EQ(dns.Size(), 1u);

    // A bad client address fails the record even when no host name would be taken.
    Parse(head + "connsrcip=10.0.0 url=/x");
    EXPECT_EQ(host.errors.size(), 1u);
}

TEST_F(ParserTest, WithoutInterfaceListsConnectionsFail) {
    parser.Configure(&settings, &ini, nullptr);
    const std::string line = Conn("connrecvif=lan connsrcip=10.0.0.5 conndestip=8.8.8.8 origsent=1 termsent=1");
    Parse(line);
    EXPECT_EQ(host.errors, std::vector<std::string>{"PROCESS " + line});
}

TEST(PendingTables, PutBackAddsToRowsOfTheSameKey) {
    FilterTable table;
    table.Add({"2009-03-01 10:15", 1, 2, 3, "wan1", 80, "bob"}, 10, 20, true);
    std::vector<TFilterRec> taken = table.Take();
    EXPECT_TRUE(table.Empty());
    table.Add({"2009-03-01 10:15", 1, 2, 3, "wan1", 80, "bob"}, 1, 2, true);
    table.Add({"2009-03-01 10:15", 9, 2, 3, "wan1", 80, ""}, 1, 1, true);
    table.PutBack(std::move(taken));
    ASSERT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Rows()[0].Transmitted, 11);
    EXPECT_EQ(table.Rows()[0].Received, 22);

    // 64-bit sums: past the 32-bit range without wrapping.
    for (int i = 0; i < 3; ++i) table.Add({"2009-03-01 10:15", 9, 2, 3, "wan1", 80, ""}, INT32_MAX, 0, true);
    EXPECT_EQ(table.Rows()[1].Transmitted, 1 + 3ll * INT32_MAX);

    // Many keys: the index finds each again.
    FilterTable big;
    for (std::uint32_t i = 0; i < 5000; ++i) big.Add({"t", i, i, 0, "x", 0, ""}, 1, 0, true);
    for (std::uint32_t i = 0; i < 5000; ++i) big.Add({"t", i, i, 0, "x", 0, ""}, 1, 0, true);
    ASSERT_EQ(big.Size(), 5000u);
    for (const auto& r : big.Rows()) ASSERT_EQ(r.Transmitted, 2);
}

// However alike the keys of a minute are (many clients of one server, one client of many,
// consecutive addresses, one field alone that varies, many users behind one address), every
// field reaches the slot the index probes from: a look-up walks a few slots, not a chain of
// the rows that share the other fields.
TEST(PendingTables, SkewedKeysKeepProbeChainsShort) {
    constexpr std::uint32_t kRows = 50000;
    constexpr std::size_t kLongestProbe = 40;
    struct Case {
        const char* name;
        FilterKey (*key)(std::uint32_t i, std::string_view user);
    };
    const Case cases[] = {
        {"one destination, consecutive sources",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0x0A000001 + i, 0x08080808, 7, "wan1", 53, ""}; }},
        {"one source, consecutive destinations",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0xC0A80102, 0x5D000001 + i, 7, "wan1", 443, ""}; }},
        {"one destination, sources 256 apart",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0x0A000000 + (i << 8), 0x08080808, 7, "wan1", 53, ""}; }},
        {"consecutive sources and destinations, one port",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0x0A000001 + i, 0x5D000001 + i, 7, "wan1", 443, ""}; }},
        {"ports alone",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0xC0A80102, 0x08080808, 7, "wan1", static_cast<std::int32_t>(i), ""}; }},
        {"devices alone",
         [](std::uint32_t i, std::string_view) { return FilterKey{"2009-03-01 10:15", 0xC0A80102, 0x08080808, 0x0A000001 + i, "wan1", 443, ""}; }},
        {"users alone: a terminal server's users to one server",
         [](std::uint32_t, std::string_view user) { return FilterKey{"2009-03-01 10:15", 0xC0A80102, 0x08080808, 7, "wan1", 443, user}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterTable table;
        for (std::uint32_t i = 0; i < kRows; ++i) table.Add(c.key(i, "user" + std::to_string(i)), 1, 0, true);
        ASSERT_EQ(table.Size(), kRows);
        EXPECT_LE(table.LongestProbe(), kLongestProbe);
    }

    DnsTable oneClient, oneHost;
    for (std::uint32_t i = 0; i < kRows; ++i) {
        oneClient.Add(0xC0A80102, "host" + std::to_string(i) + ".example.com");
        oneHost.Add(0x0A000001 + i, "www.example.com");
    }
    ASSERT_EQ(oneClient.Size(), kRows);
    ASSERT_EQ(oneHost.Size(), kRows);
    EXPECT_LE(oneClient.LongestProbe(), kLongestProbe);
    EXPECT_LE(oneHost.LongestProbe(), kLongestProbe);
}

// The table against the plain search that its indexes stand in for: a connection adds to the
// row of its whole key, a dropped packet to the first row made for its six other fields,
// whatever that row's user. The keys are few and alike, with many users behind each address,
// so that rows that differ in the user alone abound, and the flush's take, put-back and
// take-of-other-minutes come between the adds.
TEST(PendingTables, DroppedPacketTakesTheFirstRowOfItsFieldsWhateverTheUser) {
    struct LinearTable {
        std::vector<TFilterRec> rows;
        // The first row whose fields equal the key's, its user only when matchUser is set.
        TFilterRec* First(const FilterKey& k, bool matchUser) {
            for (TFilterRec& r : rows) {
                if (r.DateTime == k.DateTime && r.Source == k.Source && r.Destination == k.Destination &&
                    r.Device == k.Device && r.RemoteIf == k.RemoteIf && r.Port == k.Port &&
                    (!matchUser || r.User == k.User))
                    return &r;
            }
            return nullptr;
        }
        void Add(const FilterKey& k, std::int64_t transmitted, std::int64_t received, bool matchUser) {
            if (TFilterRec* r = First(k, matchUser)) {
                r->Transmitted += transmitted;
                r->Received += received;
                return;
            }
            rows.push_back({k.Source, k.Destination, std::string(k.DateTime), transmitted, received, k.Device,
                            std::string(k.RemoteIf), k.Port, std::string(k.User)});
        }
    };
    const auto fields = [](const TFilterRec& r) {
        return std::tie(r.DateTime, r.Source, r.Destination, r.Device, r.RemoteIf, r.Port, r.User, r.Transmitted,
                        r.Received);
    };
    const auto expectSame = [&](const std::vector<TFilterRec>& got, const std::vector<TFilterRec>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(fields(got[i]) == fields(want[i])) << "row " << i;
    };

    const char* const minutes[] = {"2009-03-01 10:15", "2009-03-01 10:16"};
    std::vector<std::string> users{""};
    for (int i = 0; i < 300; ++i) users.push_back("user" + std::to_string(i));
    std::mt19937 random(20090301);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };

    FilterTable table;
    LinearTable linear;
    std::vector<TFilterRec> taken;
    std::size_t drops = 0, dropsOnUserRows = 0;
    for (int step = 0; step < 40000; ++step) {
        const std::size_t op = pick(1000);
        if (op < 5) {
            taken = table.Take();
            ASSERT_NO_FATAL_FAILURE(expectSame(taken, linear.rows));
            linear.rows.clear();
        } else if (op < 10) {
            const char* keep = minutes[pick(2)];
            std::vector<TFilterRec> others;
            std::vector<TFilterRec> kept;
            for (TFilterRec& r : linear.rows) (r.DateTime == keep ? kept : others).push_back(r);
            linear.rows = kept;
            taken = table.TakeOtherMinutes(keep);
            ASSERT_NO_FATAL_FAILURE(expectSame(taken, others));
        } else if (op < 15) {
            for (const TFilterRec& r : taken)
                linear.Add({r.DateTime, r.Source, r.Destination, r.Device, r.RemoteIf, r.Port, r.User}, r.Transmitted,
                           r.Received, true);
            table.PutBack(std::move(taken));
            taken.clear();
        } else {
            // Two addresses and ports, two interface spellings: the six fields repeat often.
            const bool drop = pick(4) == 0;
            const FilterKey key{minutes[pick(2)], pick(2) ? 0xC0A80102u : 0u, 0x08080808, 7,
                                pick(2) ? "wan1" : "WAN1", pick(2) ? 443 : 53,
                                drop ? std::string_view() : std::string_view(users[pick(users.size())])};
            if (drop) {
                ++drops;
                const TFilterRec* first = linear.First(key, false);
                if (first && !first->User.empty()) ++dropsOnUserRows;
            }
            const std::int64_t transmitted = drop ? 0 : step, received = step + 1;
            table.Add(key, transmitted, received, !drop);
            linear.Add(key, transmitted, received, !drop);
        }
        if (step % 97 == 0) {
            ASSERT_NO_FATAL_FAILURE(expectSame(table.Rows(), linear.rows));
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectSame(table.Rows(), linear.rows));
    // The walk made the case that matters often: a drop whose first row is a user's.
    EXPECT_GT(dropsOnUserRows, drops / 4);
}

TEST(PendingTables, TakeOtherMinutesLeavesTheGivenMinute) {
    FilterTable table;
    table.Add({"2009-03-01 10:15", 1, 2, 3, "wan1", 80, "bob"}, 10, 20, true);
    table.Add({"2009-03-01 10:16", 1, 2, 3, "wan1", 80, "bob"}, 1, 2, true);
    table.Add({"2009-03-01 10:16", 4, 2, 3, "wan1", 80, ""}, 5, 6, true);
    table.Add({"2009-03-01 10:15", 4, 2, 3, "wan1", 80, ""}, 7, 8, true);

    // No row of the given minute: all are taken.
    EXPECT_EQ(table.TakeOtherMinutes("2009-03-01 10:14").size(), 4u);
    EXPECT_TRUE(table.Empty());
    table.Add({"2009-03-01 10:16", 1, 2, 3, "wan1", 80, "bob"}, 1, 2, true);
    table.Add({"2009-03-01 10:16", 4, 2, 3, "wan1", 80, ""}, 5, 6, true);
    // Only the given minute pending: nothing is taken and every row is still found.
    EXPECT_TRUE(table.TakeOtherMinutes("2009-03-01 10:16").empty());
    table.Add({"2009-03-01 10:16", 4, 2, 3, "wan1", 80, ""}, 1, 1, true);
    ASSERT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Rows()[1].Transmitted, 6);

    // A finished minute among them: its rows go, the others keep their order and are found.
    table.Add({"2009-03-01 10:15", 9, 2, 3, "wan1", 80, ""}, 3, 3, true);
    table.Add({"2009-03-01 10:16", 7, 2, 3, "wan1", 80, ""}, 2, 2, true);
    const std::vector<TFilterRec> taken = table.TakeOtherMinutes("2009-03-01 10:16");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Source, 9u);
    ASSERT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Rows()[0].Source, 1u);
    EXPECT_EQ(table.Rows()[1].Source, 4u);
    EXPECT_EQ(table.Rows()[2].Source, 7u);
    table.Add({"2009-03-01 10:16", 7, 2, 3, "wan1", 80, ""}, 1, 1, true);
    EXPECT_EQ(table.Size(), 3u);
    EXPECT_EQ(table.Rows()[2].Transmitted, 3);
}
