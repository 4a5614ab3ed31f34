// libFuzzer target over the engine's core: everything that reads text from outside (the
// firewall's records, config.ini) and what turns it into statement text. The first byte of
// an input picks what the rest goes to:
//
//   0  records, one per line, through one RecordParser (as the engine hands them over)
//   1  ConvertIp; an address it accepts must come back from ConvertToIp unchanged
//   2  SplitText / SplitQuoted; for the list delimiters, Join then Split gives the parts back
//   3  IniFile::Parse, the daemon settings and interface lists, then fixed records parsed
//      with that configuration
//   4  the integer conversions, ExtractPriority and TrimControl, against each other
//   5  statement text: values quoted by AppendSqlString read back exactly, and nothing in a
//      value changes the statement around it
//   6  spool files: the rest split into payloads (a 16-bit length before each), framed with
//      their true checksums so that the payload reader itself is reached, plus a raw tail;
//      the rows read are stored again and must read back the same
//
// Any exception other than the conversions' own documented ones ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "ini.h"
#include "parser.h"
#include "pending.h"
#include "settings.h"
#include "spool.h"
#include "statements.h"
#include "strlist.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "core_fuzzer: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// A host that checks what the engine hands it: texts are never empty.
struct CheckingHost : zabrn::EngineHost {
    void LogError(std::string_view text) override {
        if (!text.starts_with("PROCESS ") && !text.starts_with("PROCESSED_BUT_ZERO "))
            Fail("LogError with an unexpected text", text);
    }
    void ShowSyslogLine(std::string_view) override {}
    void ShowStat(std::string_view text) override {
        if (!text.starts_with("FILTER S=") && !text.starts_with("DROP D=") && !text.starts_with("DNS "))
            Fail("ShowStat with an unexpected text", text);
    }
    void ShowException(std::string_view text) override { Fail("ShowException from the parser", text); }
};

const char* const kConfig =
    "[daemon]\nfilter=6\ndrop=4\nhttp=5\nport=514\nbuffer=8192\nsave=1000\nwanif=wan1,wan2\nignore=lan2,dmz2\n"
    "[zabdb]\nconn=DSN=zabrn\n"
    "[wan]\n203.0.113.1=WAN1\n198.51.100.1=wan2\n"
    "[sat_ips]\nweb_in=192.168.10.20\n";

const char* const kRecords[] = {
    ("<6>2009-03-01 10:15:07 fw1 CONN: prio=1 id=00600005 rev=1 event=conn_close action=close rule=lan_to_wan "
     "conn=close connipproto=TCP connrecvif=lan connsrcip=192.168.1.10 connsrcport=51234 conndestif=wan1 "
     "conndestip=93.184.216.34 conndestport=443 connnewsrcip=203.0.113.1 connnewsrcport=51234 origsent=1200 "
     "termsent=5400 srcusername=bob"),
    ("<6>2009-03-01 10:15:07 fw1 CONN: prio=1 id=00600005 rev=1 event=conn_close action=close rule=web_in "
     "conn=close connipproto=TCP connrecvif=wan1 connsrcip=198.51.100.7 connsrcport=40000 conndestif=dmz "
     "conndestip=203.0.113.1 conndestport=80 origsent=300 termsent=9000"),
    ("<6>2009-03-01 10:15:07 fw1 CONN: prio=1 id=00600005 rev=1 event=conn_close action=close rule=lan_to_wan "
     "conn=close connipproto=UDP connrecvif=lan connsrcip=192.168.1.11 connsrcport=5353 conndestif=core "
     "conndestip=8.8.8.8 conndestport=53 connnewsrcip=203.0.113.1 connnewsrcport=5353 origsent=80 termsent=160"),
    ("<4>2009-03-01 10:15:07 fw1 DROP: prio=2 id=06000051 rev=1 event=ruleset_drop_packet action=drop "
     "rule=drop_all recvif=wan1 srcip=198.51.100.7 destip=203.0.113.1 ipproto=TCP ipdatalen=60 srcport=40000 "
     "destport=23"),
    ("<5>2009-03-01 10:15:07 fw1 WEB: prio=1 id=10400001 rev=1 event=request_url action=allow "
     "connsrcip=192.168.1.10 host=192.168.1.10 url=example.org/index.html"),
};

void ParseRecords(zabrn::RecordParser& parser, std::string_view text) {
    // As the engine does: each line trimmed, from a sender on the LAN.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        parser.ProcessFilterString(zabrn::TrimControl(line), 0xC0A80101u);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

void CheckRows(const zabrn::FilterTable& filter, const zabrn::DnsTable& dns) {
    for (const auto& row : filter.Rows())
        if (row.DateTime.size() != 16) Fail("a row without its minute", row.DateTime);
    for (const auto& row : dns.Rows())
        if (row.HostName.empty() || row.HostName.find(':') != std::string::npos)
            Fail("a host-name row that the parser should have left out", row.HostName);
}

// Runs records through a parser configured by the given config.ini and checks the rows.
template <class Feed>
void ParseWith(const zabrn::IniFile& ini, const zabrn::InterfaceLists& lists, Feed&& feed,
               zabrn::FilterTable& filter, zabrn::DnsTable& dns) {
    const zabrn::DaemonSettings settings = zabrn::ReadDaemonSettings(ini);
    CheckingHost host;
    zabrn::RecordParser parser(host, filter, dns);
    parser.Configure(&settings, &ini, &lists);
    parser.SetClock([] { return std::time_t{1236075307}; });
    feed(parser);
    CheckRows(filter, dns);
}

void FuzzRecords(std::string_view text) {
    static const zabrn::IniFile ini = zabrn::IniFile::Parse(kConfig);
    static const zabrn::InterfaceLists lists = zabrn::BuildInterfaceLists(ini);
    zabrn::FilterTable filter;
    zabrn::DnsTable dns;
    ParseWith(ini, lists, [&](zabrn::RecordParser& parser) { ParseRecords(parser, text); }, filter, dns);

    // What a flush would send: every row must make a statement.
    std::string statements;
    for (const auto& row : filter.Rows()) zabrn::AppendFilterStatement(statements, row);
    for (const auto& row : dns.Rows()) zabrn::AppendDnsStatement(statements, row);
}

void FuzzConvertIp(std::string_view text) {
    std::uint32_t address = 0;
    try {
        address = zabrn::ConvertIp(text);
    } catch (const zabrn::IndexError&) {
        return;
    } catch (const zabrn::ConvertError&) {
        return;
    }
    const std::string dotted = zabrn::ConvertToIp(address);
    if (zabrn::ConvertIp(dotted) != address) Fail("ConvertIp(ConvertToIp(a)) != a", dotted);
}

void FuzzSplit(std::string_view data) {
    if (data.empty()) return;
    static constexpr char kDelimiters[] = {',', ';', '/', '|', ' ', '='};
    const char delimiter = kDelimiters[static_cast<unsigned char>(data[0]) % sizeof kDelimiters];
    const std::string_view text = data.substr(1);

    const std::vector<std::string> parts = zabrn::SplitText(text, delimiter);
    for (const auto& p : parts)
        if (p.find('\0') != std::string::npos) Fail("a part holds a NUL");

    // Joining quotes what needs it, so that splitting again gives the same parts. Not for a
    // blank as delimiter: an empty part then joins to nothing and is lost, by the rules.
    if (delimiter != ' ') {
        const std::string joined = zabrn::JoinText(parts, delimiter);
        if (zabrn::SplitText(joined, delimiter) != parts) Fail("Split(Join(parts)) != parts", joined);
    }

    zabrn::StringList list;
    list.Split(text, delimiter);
    if (list.Count() != parts.size()) Fail("StringList and SplitText disagree");
    if (!list.Empty()) {
        (void)list.Value(list.At(0));
        (void)list.IndexOf(list.At(list.Count() - 1));
        list.DeleteFirst(1);
    }
    (void)zabrn::SplitQuoted(text, delimiter, '"', ';');
}

void FuzzIni(std::string_view text) {
    const zabrn::IniFile ini = zabrn::IniFile::Parse(text);
    for (const char* section : {"daemon", "wan", "zabdb", "sat_ips"}) {
        for (const auto& key : ini.ReadSection(section)) {
            // A line without "=" lists as an empty key that has no value.
            const std::string* value = ini.Find(section, key);
            if (!value && !key.empty()) Fail("a key of ReadSection that Find does not find", key);
            (void)ini.ReadString(section, key, "");
            (void)ini.ReadInteger(section, key, 0);
        }
    }
    const zabrn::InterfaceLists lists = zabrn::BuildInterfaceLists(ini);
    zabrn::FilterTable filter;
    zabrn::DnsTable dns;
    ParseWith(
        ini, lists,
        [](zabrn::RecordParser& parser) {
            for (const char* record : kRecords) parser.ProcessFilterString(record, 0xC0A80101u);
        },
        filter, dns);
}

void FuzzIntegers(std::string_view text) {
    std::int32_t value = 0;
    const bool ok = zabrn::TryStrToInt(text, value);
    try {
        const std::int32_t strict = zabrn::StrToInt(text);
        if (!ok || strict != value) Fail("StrToInt and TryStrToInt disagree", text);
    } catch (const zabrn::ConvertError&) {
        if (ok) Fail("StrToInt refused what TryStrToInt took", text);
    }
    (void)zabrn::LenientStrToInt(text);

    const std::string_view priority = zabrn::ExtractPriority(text);
    if (!priority.empty() && (priority.data() < text.data() || priority.data() + priority.size() > text.data() + text.size()))
        Fail("ExtractPriority outside its token");

    const std::string_view trimmed = zabrn::TrimControl(text);
    if (zabrn::TrimControl(trimmed) != trimmed) Fail("TrimControl is not idempotent", text);
}

// Reads a statement the way the server's lexer does: texts between single quotes are
// values ('' and a backslash escape inside them), the rest is the statement's own text.
struct Lexed {
    std::string shape;                 // the statement with every value as ?
    std::vector<std::string> values;
};

Lexed Lex(std::string_view sql) {
    Lexed out;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] != '\'') {
            out.shape.push_back(sql[i]);
            continue;
        }
        std::string value;
        bool closed = false;
        for (++i; i < sql.size(); ++i) {
            const char c = sql[i];
            if (c == '\\') {
                if (++i == sql.size()) break;
                if (sql[i] != '\\' && sql[i] != '\'') Fail("an escape that AppendSqlString never writes", sql);
                value.push_back(sql[i]);
            } else if (c == '\'') {
                if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                    value.push_back('\'');
                    ++i;
                } else {
                    closed = true;
                    break;
                }
            } else {
                value.push_back(c);
            }
        }
        if (!closed) Fail("a value runs to the end of the statement", sql);
        out.shape += '?';
        out.values.push_back(std::move(value));
    }
    return out;
}

void FuzzStatements(std::string_view data) {
    // Three values, separated by the first two 0xFF bytes.
    std::string_view fields[3];
    std::size_t n = 0;
    while (n < 2) {
        const std::size_t cut = data.find('\xff');
        if (cut == std::string_view::npos) break;
        fields[n++] = data.substr(0, cut);
        data.remove_prefix(cut + 1);
    }
    fields[n] = data;

    static const std::string kShape = Lex(zabrn::FilterStatement({})).shape;
    static const std::string kDnsShape = Lex(zabrn::DnsStatement({})).shape;

    zabrn::TFilterRec row;
    row.DateTime = fields[0];
    row.RemoteIf = fields[1];
    row.User = fields[2];
    const Lexed filter = Lex(zabrn::FilterStatement(row));
    if (filter.shape != kShape) Fail("a value changed the traffic statement", zabrn::FilterStatement(row));
    if (filter.values != std::vector<std::string>{row.DateTime, row.RemoteIf, row.User})
        Fail("a value did not read back", zabrn::FilterStatement(row));

    zabrn::TDnsRec dns;
    dns.HostName = fields[0];
    const Lexed host = Lex(zabrn::DnsStatement(dns));
    if (host.shape != kDnsShape || host.values != std::vector<std::string>{dns.HostName})
        Fail("a value changed the host-name statement", zabrn::DnsStatement(dns));
}

bool SameRows(const zabrn::SpoolFile& a, const std::vector<zabrn::TFilterRec>& filter,
              const std::vector<zabrn::TDnsRec>& dns) {
    if (a.filter.size() != filter.size() || a.dns.size() != dns.size()) return false;
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const zabrn::TFilterRec &x = a.filter[i], &y = filter[i];
        if (x.Source != y.Source || x.Destination != y.Destination || x.DateTime != y.DateTime ||
            x.Transmitted != y.Transmitted || x.Received != y.Received || x.Device != y.Device ||
            x.RemoteIf != y.RemoteIf || x.Port != y.Port || x.User != y.User)
            return false;
    }
    for (std::size_t i = 0; i < dns.size(); ++i)
        if (a.dns[i].Client != dns[i].Client || a.dns[i].HostName != dns[i].HostName) return false;
    return true;
}

void FuzzSpool(std::string_view data) {
    // One temp folder for the run, removed at its end.
    static const struct TempFolder {
        std::filesystem::path path;
        TempFolder() {
            char name[] = "/tmp/zabrn_fuzz_spool.XXXXXX";
            if (::mkdtemp(name) == nullptr) Fail("cannot make a temp folder");
            path = name;
        }
        ~TempFolder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } temp;
    const std::filesystem::path& dir = temp.path;
    const auto put32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    std::string file("ZABRNSPL", 8);
    put32(file, zabrn::Spool::kVersion);
    put32(file, 0);  // the row count: set below
    std::uint32_t records = 0;
    while (data.size() >= 2) {
        const std::size_t length = static_cast<std::uint8_t>(data[0]) | static_cast<std::uint8_t>(data[1]) << 8;
        if (length > data.size() - 2) break;
        const std::string_view payload = data.substr(2, length);
        put32(file, static_cast<std::uint32_t>(length));
        put32(file, zabrn::Crc32(payload.data(), payload.size()));
        file.append(payload);
        data.remove_prefix(2 + length);
        ++records;
    }
    file.append(data);  // whatever is left: a torn end
    for (int i = 0; i < 4; ++i) file[12 + i] = static_cast<char>(records >> (8 * i));

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    if (FILE* f = std::fopen((dir / "fuzz.zsp").c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    zabrn::Spool spool(dir);
    std::vector<std::string> problems;
    const auto read = spool.Take(problems);
    if (!read) Fail("a spool file with a good header was not taken");
    if (read->Rows() > records) Fail("more rows than records");
    read->Remove();

    spool.Store(read->filter, read->dns);
    std::vector<zabrn::TFilterRec> filter;
    std::vector<zabrn::TDnsRec> dns;
    while (const auto again = spool.Take(problems)) {
        if (!again->tornEnd.empty()) Fail("a stored spool file read back torn", again->tornEnd);
        filter.insert(filter.end(), again->filter.begin(), again->filter.end());
        dns.insert(dns.end(), again->dns.begin(), again->dns.end());
        again->Remove();
    }
    if (!SameRows(*read, filter, dns)) Fail("stored rows did not read back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
    case 0: FuzzRecords(rest); break;
    case 1: FuzzConvertIp(rest); break;
    case 2: FuzzSplit(rest); break;
    case 3: FuzzIni(rest); break;
    case 4: FuzzIntegers(rest); break;
    case 5: FuzzStatements(rest); break;
    case 6: FuzzSpool(rest); break;
    }
    return 0;
}
