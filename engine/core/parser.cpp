/*
 * Turns one syslog line from the firewall into pending rows. Process splits the line into
 * blank-separated tokens, reads the priority from the first token and drops the first four tokens.
 * It then sends the record by priority to ClosedConnection, DroppedPacket or WebRequest, which
 * read fields by name from tokens_, add counts to filterRecs_ or a host name to dnsRecs_, and tell
 * the host through a statistic line. Configure must come before any record, since Process throws
 * without settings, and ProcessFilterString turns every throw into a logged line. The token lists
 * and strings are members reused from record to record.
 */
#include "parser.h"

#include "statements.h"

#include <stdexcept>

namespace zabrn {

namespace {

constexpr std::string_view kConnClose = "event=conn_close";

// Copies into out's own buffer and lowercases ASCII letters, so "WAN1" and "wan1" give one
// RemoteIf in the row key.
void AssignLower(std::string& out, std::string_view text) {
    out.assign(text);
    LowerAsciiInPlace(out);
}

}  // namespace

// Looks for the first "<" and the first ">" separately: "<134>1" gives "134". A token without ">",
// or with ">" before "<", gives empty text, and that equals a priority left empty in config.ini.
std::string_view ExtractPriority(std::string_view token) {
    const std::size_t open = token.find('<');
    const std::size_t close = token.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return token.substr(open + 1, close - open - 1);
}

// Formats only when the minute count t / 60 changes: t = 120 and t = 179 share minute 2 and one
// strftime. The view returned stays valid until a call for another minute rewrites text_.
std::string_view MinuteBucket::Of(std::time_t t) {
    const std::time_t minute = t / 60;
    if (minute != minute_) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
        text_ = buf;
        minute_ = minute;
    }
    return text_;
}

RecordParser::RecordParser(EngineHost& host, FilterTable& filterRecs, DnsTable& dnsRecs)
    : host_(host), filterRecs_(filterRecs), dnsRecs_(dnsRecs), clock_([] { return std::time(nullptr); }) {}

// Keeps the pointers only, so the objects must outlive the parser. A null ini makes the [wan] and
// [sat_ips] look-ups find nothing.
void RecordParser::Configure(const DaemonSettings* settings, const IniFile* ini,
                             const InterfaceLists* lists) {
    settings_ = settings;
    ini_ = ini;
    lists_ = lists;
}

// The logic_error reaches the catch in ProcessFilterString, so a record that needs the lists is
// logged and dropped.
const InterfaceLists& RecordParser::Lists() const {
    if (!lists_) throw std::logic_error("the interface lists were not built at start");
    return *lists_;
}

std::string_view RecordParser::Bucket() { return bucket_.Of(clock_()); }

void RecordParser::ProcessFilterString(std::string_view line, std::uint32_t device) {
    try {
        Process(line, device);
    } catch (...) {
        scratch_.assign("PROCESS ");
        scratch_.append(line);
        host_.LogError(scratch_);
    }
}

void RecordParser::Process(std::string_view line, std::uint32_t device) {
    // The line is captured before the settings check, so it is recorded even when it is then
    // refused.
    if (capture_) capture_->WriteLine(line);
    if (!settings_) throw std::logic_error("the engine's settings were not read at start");

    tokens_.Split(line, ' ');
    const std::string_view priority = ExtractPriority(tokens_.At(0));
    tokens_.DeleteFirst(4);

    // The checks run in this order, so when filter and drop name one priority the record goes to
    // ClosedConnection. The drop branch calls Lists() only after the priority and event match, so
    // missing lists fail only such records.
    if (priority == settings_->filterPriority) {
        ClosedConnection(line, device);
        return;
    }
    if (priority == settings_->dropPriority && tokens_.Value("event") == "ruleset_drop_packet" &&
        Lists().wanIfaces.Contains(tokens_.Value("recvif"))) {
        DroppedPacket(device);
        return;
    }
    if (priority == settings_->httpPriority) WebRequest();
}

void RecordParser::ClosedConnection(std::string_view line, std::uint32_t device) {
    // The text is searched in the whole line, not in one token.
    if (line.find(kConnClose) == std::string_view::npos) return;
    const InterfaceLists& lists = Lists();
    const std::string_view recvIf = tokens_.Value("connrecvif");
    // A record is skipped only when both of its interfaces are ignored.
    if (lists.ignoreIfaces.Contains(recvIf) && lists.ignoreIfaces.Contains(tokens_.Value("conndestif")))
        return;

    // The view points into bucket_; Add copies it into the row.
    const std::string_view dateTime = Bucket();
    const std::string_view user = tokens_.Value("srcusername");
    // Traffic from one of the firewall's own WAN addresses is not counted.
    if (lists.wanAddrs.Contains(tokens_.Value("connsrcip"))) return;

    std::int32_t transmitted = 0, received = 0;
    std::uint32_t source = 0, destination = 0;
    std::int32_t port = 0;
    if (!lists.wanIfaces.Contains(recvIf)) {
        // Outgoing: from the inside to the outside.
        if (!lists.wanAddrs.Contains(tokens_.Value("conndestip"))) {
            transmitted = StrToInt(tokens_.Value("origsent"));
            received = StrToInt(tokens_.Value("termsent"));
            source = ConvertIp(tokens_.Value("connsrcip"));
            destination = ConvertIp(tokens_.Value("conndestip"));
            port = LenientStrToInt(tokens_.Value("conndestport"));
            AssignLower(remoteIf_, tokens_.Value("conndestif"));
            if (remoteIf_ == "core") {
                const std::string* wanIf = ini_ ? ini_->Find("wan", tokens_.Value("connnewsrcip")) : nullptr;
                if (wanIf) remoteIf_ = *wanIf;
            }
        }
    } else {
        // Incoming on a WAN interface: the counts are seen from the internal server.
        transmitted = StrToInt(tokens_.Value("termsent"));
        received = StrToInt(tokens_.Value("origsent"));
        // A [sat_ips] entry keyed by the rule gives the internal server's address; without one,
        // the connection's destination is used.
        const std::string* server = ini_ ? ini_->Find("sat_ips", tokens_.Value("rule")) : nullptr;
        source = ConvertIp(server ? std::string_view(*server) : tokens_.Value("conndestip"));
        destination = ConvertIp(tokens_.Value("connsrcip"));
        port = LenientStrToInt(tokens_.Value("conndestport"));
        AssignLower(remoteIf_, recvIf);
    }

    // Both counts also stay 0 for an outgoing connection to a WAN address, since nothing was read
    // for it. Such records are logged as PROCESSED_BUT_ZERO and not added.
    if (transmitted > 0 || received > 0) {
        filterRecs_.Add({dateTime, source, destination, device, remoteIf_, port, user}, transmitted,
                        received, true);
        stat_.assign("FILTER S=");
        AppendDecimal(stat_, source);
        stat_.append(", D=");
        AppendDecimal(stat_, destination);
        stat_.append(", T=");
        AppendDecimal(stat_, transmitted);
        stat_.append(", R=");
        AppendDecimal(stat_, received);
        stat_.push_back(' ');
        host_.ShowStat(stat_);
    } else {
        scratch_.assign("PROCESSED_BUT_ZERO ");
        scratch_.append(line);
        host_.LogError(scratch_);
    }
}

// Source is 0 and the user is empty. With matchUser false, the counts join the first row already
// made for the same six other fields, whatever its user.
void RecordParser::DroppedPacket(std::uint32_t device) {
    const std::string_view dateTime = Bucket();
    const std::uint32_t destination = ConvertIp(tokens_.Value("srcip"));
    const std::int32_t received = StrToInt(tokens_.Value("ipdatalen"));
    const std::int32_t port = LenientStrToInt(tokens_.Value("destport"));
    AssignLower(remoteIf_, tokens_.Value("recvif"));
    filterRecs_.Add({dateTime, 0, destination, device, remoteIf_, port, {}}, 0, received, false);
    stat_.assign("DROP D=");
    AppendDecimal(stat_, destination);
    stat_.append(", R=");
    AppendDecimal(stat_, received);
    stat_.push_back(' ');
    host_.ShowStat(stat_);
}

// A record counts only with event=request_url, some "url=" in its tokens and a host or a source
// address. When the host is present, it names the client rather than the address.
void RecordParser::WebRequest() {
    if (tokens_.Value("event") != "request_url") return;
    tokens_.JoinTo(joined_, ' ');
    if (joined_.find("url=") == std::string::npos) return;
    const std::string_view host = tokens_.Value("host");
    const std::string_view clientIp = tokens_.Value("connsrcip");
    if (host.empty() && clientIp.empty()) return;
    // The client is read now: the token views go stale if the tokens are split anew.
    clientText_.assign(host.empty() ? clientIp : host);

    // Puts a blank before each "url=": "a=1url=x.com/p" becomes "a=1 url=x.com/p".
    if (joined_.find(" url=") == std::string::npos) {
        // "url=" glued to the token before it: set it apart and read the tokens again.
        scratch_.clear();
        for (std::size_t pos = 0;;) {
            const std::size_t at = joined_.find("url=", pos);
            scratch_.append(joined_, pos, at == std::string::npos ? std::string::npos : at - pos);
            if (at == std::string::npos) break;
            scratch_.append(" url=");
            pos = at + 4;
        }
        tokens_.Split(scratch_, ' ');
    }

    url_.assign(tokens_.Value("url"));
    if (url_.empty()) {
        tokens_.JoinTo(joined_, ' ');
        const std::size_t at = joined_.find(" url=");
        // Without " url=", the text is taken to start with "url=", hence start 4. For example, "a
        // url=b.com/x c" gives start 6 and url_ "b.com/x". A url running to the end has no blank
        // after it and leaves url_ empty.
        const std::size_t start = at == std::string::npos ? 4 : at + 5;
        const std::size_t blank = start <= joined_.size() ? joined_.find(' ', start) : std::string::npos;
        if (blank != std::string::npos) url_.assign(joined_, start, blank - start);
    }
    std::erase(url_, kQuoteChar);
    urlParts_.Split(url_, '/');

    const std::uint32_t client = ConvertIp(clientText_);
    if (urlParts_.Empty()) return;
    const std::string_view hostName = urlParts_.At(0);
    // A first part holding ":", such as a scheme "http:" or a host with a port, is not recorded.
    if (hostName.empty() || hostName.find(':') != std::string_view::npos) return;
    // Add gives false for a pair already pending, so each client and host name is shown once until
    // the table is taken.
    if (dnsRecs_.Add(client, hostName)) {
        stat_.assign("DNS ");
        stat_.append(hostName);
        host_.ShowStat(stat_);
    }
}

}  // namespace zabrn
