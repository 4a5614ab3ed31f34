/*
 * Builds fixed sets of connection keys, drop keys and client/host-name pairs from one seed, then
 * turns them into firewall syslog lines one record at a time. The constructor and every later
 * write draw from the one random state, so the keys and the random choices depend only on the
 * options. keys_ holds the connection keys first and the drop keys from dropBase_ on, and each
 * Contribution's key indexes keys_ or webPairs_. Next picks a record kind by percentage, writes
 * the line over the caller's string with one of the Write helpers, and reports what that line
 * added to which key.
 */
#include "records.h"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace zabrn::load {

namespace {

// 24 bytes hold any int64 in decimal with its sign (at most 20 characters), so to_chars cannot run
// short and r.ptr marks the end; callers also pass uint32 values, which widen to int64 unchanged.
void AppendNumber(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Packs a as the high byte, the order DottedIp reads back; each argument must be under 256 or it
// spills into the octet above, e.g. Ip(192, 168, 1, 2) is 0xC0A80102.
constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// First octets of public networks that a office's traffic tends to reach.
constexpr std::array<std::uint8_t, 16> kPublicFirstOctets = {13, 23, 31, 34, 52, 77, 81, 93,
                                                            104, 142, 151, 157, 185, 199, 212, 216};

// Outgoing mix keys take kUserNames[clientIndex % 12] for every third client, and one-source-users
// keys take kUserNames[n % 12].
constexpr std::array<std::string_view, 12> kUserNames = {
    "bob", "alice", "ivan.petrov", "m.schmidt", "olga", "jsmith", "a.kuznetsova", "accounting",
    "reception", "dmitry", "k.novak", "svc-backup"};

constexpr std::array<std::string_view, 12> kHostWords = {
    "example", "news", "mail", "cdn", "shop", "maps", "video", "docs", "cloud", "static", "api", "portal"};
constexpr std::array<std::string_view, 6> kTopLevel = {"org", "com", "net", "ru", "de", "io"};
// The empty entry gives a url that ends at the slash after the host name.
constexpr std::array<std::string_view, 6> kPaths = {
    "", "index.html", "images/logo.png", "api/v1/items?id=42", "search?q=zabrin", "static/app.js"};

}  // namespace

std::string DottedIp(std::uint32_t a) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        AppendNumber(s, (a >> shift) & 0xFF);
        if (shift) s.push_back('.');
    }
    return s;
}

// Matches exactly, case included, against each name in turn.
KeyShape ParseKeyShape(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, KeyShape>, 6> kNames = {{
        {"mix", KeyShape::Mix},
        {"one-destination", KeyShape::OneDestination},
        {"one-source", KeyShape::OneSource},
        {"one-port", KeyShape::OnePort},
        {"consecutive", KeyShape::Consecutive},
        {"one-source-users", KeyShape::OneSourceUsers},
    }};
    for (const auto& [text, shape] : kNames)
        if (text == name) return shape;
    throw std::invalid_argument("no key shape " + std::string(name) +
                                " (mix, one-destination, one-source, one-port, consecutive, one-source-users)");
}

std::string TrafficKey::Text(std::uint32_t source, std::uint32_t destination, const std::string& remoteIf,
                             std::int32_t port, const std::string& user) {
    std::string s;
    AppendNumber(s, source);
    s.push_back('|');
    AppendNumber(s, destination);
    s.push_back('|');
    s += remoteIf;
    s.push_back('|');
    AppendNumber(s, port);
    s.push_back('|');
    s += user;
    return s;
}

std::string TrafficKey::Text() const { return Text(source, destination, remoteIf, port, user); }

// Every Below call, whether in the constructor, Next or the Write helpers, advances this one
// state, so adding or reordering a draw shifts every later key and record.
std::uint64_t RecordMix::Random() {
    // splitmix64: fast, and the same sequence for the same seed on every machine.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

RecordMix::RecordMix(const MixOptions& options) : options_(options), state_(options.seed) {
    SetHeaderTime(1236075307);  // 2009-03-03, any instant will do

    // A first octet from the table over 24 random low bits, e.g. 93 with low bits 0x000102 gives
    // 93.0.1.2.
    const auto publicAddress = [this] {
        const std::uint32_t first = kPublicFirstOctets[Below(kPublicFirstOctets.size())];
        return (first << 24) | (static_cast<std::uint32_t>(Random()) & 0xFFFFFF);
    };
    // The repeats weight the draw: 443 comes 11 times in 20, 80 four times, and 53, 993, 587, 22
    // and 5222 once each.
    const auto pickPort = [this] {
        static constexpr std::array<std::int32_t, 20> kPorts = {443, 443, 443, 443, 443, 443, 443, 443, 443, 443,
                                                                443, 80,  80,  80,  80,  53,  993, 587, 22,  5222};
        return kPorts[Below(kPorts.size())];
    };

    // Clients: 192.168.1.2 upward, a third of them with a user name the firewall knows.
    const std::uint32_t clientCount = 600;
    // The skewed shapes: a LAN of 10.0.0.0/8, its one server and the one client (a terminal
    // server, for the users behind one address). (The mix draws nothing for them: its keys
    // stay those of every earlier run with the same seed.)
    const std::uint32_t lanClient = Ip(192, 168, 1, 2);
    // The two shapes that send every key to one server draw that address once, before the loop.
    const bool oneServer = options_.shape == KeyShape::OneDestination || options_.shape == KeyShape::OneSourceUsers;
    const std::uint32_t oneDestination = oneServer ? publicAddress() : 0;
    const auto lanAddress = [this] { return Ip(10, 0, 0, 0) | (static_cast<std::uint32_t>(Random()) & 0xFFFFFF); };
    // Texts of every accepted key, shared with the drop loop; a repeated draw is discarded and
    // drawn again, so the options must allow that many distinct keys for the loops to end.
    std::unordered_set<std::string> seen;
    connections_.reserve(options_.connectionKeys);
    while (connections_.size() < options_.connectionKeys) {
        ConnectionShape c;
        TrafficKey k;
        // Drawn on every pass, even by the shapes that ignore it.
        const std::uint32_t clientIndex = Below(clientCount);
        const bool skewed = options_.shape != KeyShape::Mix;
        // Skewed shapes skip both percentage draws, so their keys are always outgoing and never
        // leave through core.
        const bool incoming = !skewed && Below(100) < options_.incomingPercent;
        c.incoming = incoming;
        c.viaCore = !skewed && !incoming && Below(100) < options_.corePercent;
        c.protocol = "TCP";
        if (skewed) {
            const auto n = static_cast<std::uint32_t>(connections_.size());
            switch (options_.shape) {
            case KeyShape::OneDestination: k = {lanAddress(), oneDestination, "wan1", 53, ""}; break;
            case KeyShape::OneSource: k = {lanClient, publicAddress(), "wan1", pickPort(), ""}; break;
            case KeyShape::OnePort: k = {lanAddress(), publicAddress(), "wan1", 443, ""}; break;
            case KeyShape::OneSourceUsers: {
                // With n = 13 the user is "alice13", so the keys differ in the user name alone.
                std::string user(kUserNames[n % kUserNames.size()]);
                AppendNumber(user, n);
                k = {lanClient, oneDestination, "wan1", 443, std::move(user)};
                break;
            }
            case KeyShape::Consecutive:
            case KeyShape::Mix: k = {Ip(10, 0, 0, 1) + n, Ip(93, 0, 0, 1) + n, "wan1", 443, ""}; break;
            }
            // Only port 53 keys are sent as UDP.
            if (k.port == 53) c.protocol = "UDP";
        } else if (incoming) {
            // A public server in the DMZ, reached from anywhere.
            static constexpr std::array<std::int32_t, 4> kServerPorts = {443, 443, 80, 25};
            const std::uint32_t server = Ip(192, 168, 10, 20 + Below(6));
            const std::uint32_t remote = publicAddress();
            k = {server, remote, "wan1", kServerPorts[Below(kServerPorts.size())], ""};
        } else {
            const std::uint32_t client = Ip(192, 168, 1 + clientIndex / 250, 2 + clientIndex % 250);
            std::string user;
            if (clientIndex % 3 == 0) {
                user = kUserNames[clientIndex % kUserNames.size()];
                // Index 3 gives "ivan.petrov"; index 39 (39 % 12 = 3) gives "ivan.petrov39".
                if (clientIndex >= kUserNames.size() * 3) AppendNumber(user, clientIndex);
            }
            // Keys leaving through core carry kWanName as the remote interface instead of "wan1".
            k = {client, publicAddress(), c.viaCore ? kWanName : "wan1", pickPort(), user};
            if (k.port == 53) c.protocol = "UDP";
        }
        // Rejected before any further draw, so a duplicate costs no more than its own draws.
        if (!seen.insert(k.Text()).second) continue;
        c.sourcePort = static_cast<std::uint16_t>(1024 + Below(64000));
        c.client = DottedIp(k.source);
        c.remote = DottedIp(k.destination);
        c.port = std::to_string(k.port);
        c.user = k.user;
        connections_.push_back(std::move(c));
        keys_.push_back(std::move(k));
    }

    // The first drop key's index in keys_, which IsDropKey and Next's drop keys are measured from.
    dropBase_ = keys_.size();
    while (drops_.size() < options_.dropKeys) {
        static constexpr std::array<std::int32_t, 10> kProbed = {23, 22, 445, 3389, 1433, 8080, 5060, 135, 139, 3306};
        // A drop key has source 0 and the probing remote address as destination; only port 5060 is
        // written as UDP.
        TrafficKey k{0, publicAddress(), "wan1", kProbed[Below(kProbed.size())], ""};
        if (!seen.insert(k.Text()).second) continue;
        drops_.push_back({DottedIp(k.destination), std::to_string(k.port), k.port == 5060 ? "UDP" : "TCP"});
        keys_.push_back(std::move(k));
    }

    std::unordered_set<std::string> seenPairs;
    while (webPairs_.size() < options_.webPairs) {
        const std::uint32_t clientIndex = Below(clientCount);
        const std::uint32_t client = Ip(192, 168, 1 + clientIndex / 250, 2 + clientIndex % 250);
        std::string host = "www.";
        host += kHostWords[Below(kHostWords.size())];
        if (const std::uint32_t n = Below(40); n > 0) {
            host.push_back('-');
            AppendNumber(host, n);
        }
        host.push_back('.');
        host += kTopLevel[Below(kTopLevel.size())];
        std::string pairText = std::to_string(client) + "|" + host;
        if (!seenPairs.insert(pairText).second) continue;
        std::string url = host;
        url.push_back('/');
        url += kPaths[Below(kPaths.size())];
        webShapes_.push_back({DottedIp(client), std::move(url)});
        webPairs_.push_back({client, std::move(host)});
    }

    // Web requests take whatever share is left under 100, 5 with the defaults; this check is what
    // ends Next's re-roll.
    const bool anyRecords = (options_.connectionPercent > 0 && !connections_.empty()) ||
                            (options_.dropPercent > 0 && !drops_.empty()) ||
                            (options_.connectionPercent + options_.dropPercent < 100 && !webShapes_.empty());
    if (!anyRecords) throw std::invalid_argument("the record mix has no kind of record to send");
}

// Converted in the local time zone; the text is reused for every record until the next call.
void RecordMix::SetHeaderTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    header_ = buf;
}

void RecordMix::WriteConnection(std::string& out, const ConnectionShape& c, std::int64_t origsent,
                                std::int64_t termsent) {
    // assign drops whatever the caller's buffer held, so one string can be reused for every line.
    out.assign("<6>");
    out += header_;
    out += " fw1 CONN: prio=1 id=00600005 rev=1 event=conn_close action=close rule=";
    out += c.incoming ? "web_in" : "lan_to_wan";
    out += " conn=close connipproto=";
    out += c.protocol;
    out += " connrecvif=";
    out += c.incoming ? "wan1" : "lan";
    if (c.incoming) {
        out += " connsrcip=";
        out += c.remote;
    } else {
        out += " connsrcip=";
        out += c.client;
    }
    out += " connsrcport=";
    // A fresh source port per record, reused as the translated port of outgoing connections.
    const std::int64_t sourcePort = 1024 + static_cast<std::int64_t>(Below(64000));
    AppendNumber(out, sourcePort);
    out += " conndestif=";
    // Incoming connections arrive on wan1 and go to the dmz; outgoing ones arrive on lan.
    out += c.incoming ? "dmz" : (c.viaCore ? "core" : "wan1");
    out += " conndestip=";
    out += c.incoming ? c.client : c.remote;
    out += " conndestport=";
    out += c.port;
    if (!c.incoming) {
        out += " connnewsrcip=";
        out += kWanAddress;
        out += " connnewsrcport=";
        AppendNumber(out, sourcePort);
    }
    out += " origsent=";
    AppendNumber(out, origsent);
    out += " termsent=";
    AppendNumber(out, termsent);
    if (!c.user.empty()) {
        out += " srcusername=";
        out += c.user;
    }
}

// Every drop is addressed to the firewall's own WAN address, from the key's remote address.
void RecordMix::WriteDrop(std::string& out, const DropShape& d, std::int64_t length) {
    out.assign("<4>");
    out += header_;
    out += " fw1 DROP: prio=2 id=06000051 rev=1 event=ruleset_drop_packet action=drop rule=drop_all "
           "recvif=wan1 srcip=";
    out += d.remote;
    out += " destip=";
    out += kWanAddress;
    out += " ipproto=";
    out += d.protocol;
    out += " ipdatalen=";
    AppendNumber(out, length);
    out += " srcport=";
    AppendNumber(out, 1024 + static_cast<std::int64_t>(Below(64000)));
    out += " destport=";
    out += d.port;
}

void RecordMix::WriteWeb(std::string& out, const WebShape& w) {
    // The tags <6>, <4> and <5> are the priorities that the filter, drop and http settings named
    // in records.h expect.
    out.assign("<5>");
    out += header_;
    out += " fw1 WEB: prio=1 id=10400001 rev=1 event=request_url action=allow connsrcip=";
    out += w.client;
    out += " host=";
    out += w.client;
    out += " url=";
    out += w.url;
}

Contribution RecordMix::Next(std::string& out) {
    // With the defaults, 0–84 writes a connection, 85–94 a drop and 95–99 a web request.
    const std::uint32_t roll = Below(100);
    Contribution c;
    if (roll < options_.connectionPercent && !connections_.empty()) {
        c.kind = RecordKind::Connection;
        // connections_ and keys_ grow together, so this index also names the connection's key in
        // keys_.
        c.key = Below(static_cast<std::uint32_t>(connections_.size()));
        // The counted side: 1 plus a multiple of the modulus, from 1 byte to about 4 MB.
        const std::int64_t counted = kCountModulus * Below(1024) + 1;
        // The other side: spread over orders of magnitude, up to 8 MB.
        const std::int64_t other = Below(1u << (8 + Below(16)));
        const ConnectionShape& shape = connections_[c.key];
        // The collector meters an incoming connection from the server's side: its
        // transmitted sum is the responder's termsent.
        if (shape.incoming)
            WriteConnection(out, shape, other, counted);
        else
            WriteConnection(out, shape, counted, other);
        // The counted side always lands in transmitted, whichever token the direction put it in.
        c.transmitted = counted;
        c.received = other;
    } else if (roll < options_.connectionPercent + options_.dropPercent && !drops_.empty()) {
        c.kind = RecordKind::Drop;
        const std::uint32_t d = Below(static_cast<std::uint32_t>(drops_.size()));
        // Drop records index keys_ past the connection keys.
        c.key = static_cast<std::uint32_t>(dropBase_ + d);
        // 1 to 61441 bytes: within an IP datagram's length.
        const std::int64_t length = kCountModulus * Below(16) + 1;
        WriteDrop(out, drops_[d], length);
        c.received = length;
    } else if (!webShapes_.empty()) {
        c.kind = RecordKind::Web;
        // webShapes_ and webPairs_ grow together, so this index names the pair in WebPairs();
        // transmitted and received stay 0.
        c.key = Below(static_cast<std::uint32_t>(webShapes_.size()));
        WriteWeb(out, webShapes_[c.key]);
    } else {
        // The kind rolled has no records to offer (an empty set): roll again. The
        // constructor made sure that some kind with a share has records.
        return Next(out);
    }
    return c;
}

}  // namespace zabrn::load
