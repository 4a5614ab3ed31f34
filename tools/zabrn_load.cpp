// zabrn_load: a load run against a running collector. Sends realistic firewall records as
// UDP datagrams over loopback to the collector's port, at a given rate, keeps the sums the
// collector must store for them, then reads table filter back through the ODBC layer and
// tells how many records arrived and how many were lost.
//
//   zabrn_load --port 5140 --conn "DSN=zabrn_load" [--count 2000000] [--rate 200000]
//              [--settle 15] [--host 127.0.0.1] [--seed 1] [--batch 64]
//
// With several ports (--port 5140,5141,5142) every record goes to each of them: collectors
// that meter the same stream into one database, whose sums must then be that many times
// the stream's.
//
// The collector must read its records with the settings that records.h names. Its table may
// hold rows already: they are read before the run and subtracted. Exit status: 0 when every
// record was stored, 1 when records were lost or sums differ, 2 when the run could not be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "odbc/odbc.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;
using zabrn::load::RecordKind;
using zabrn::load::RecordMix;

// Settings of one run, filled by ParseOptions from the command line; defaults are those printed by
// the usage text, except that ParseOptions may raise the two key counts in mix.
struct Options {
    std::string host = "127.0.0.1";
    std::vector<int> ports;
    std::uint64_t count = 100000;
    double rate = 0;  // records per second; 0: as fast as the socket takes them
    // Seconds to keep polling the database for the stored rows; with --send-only it is only the
    // pause before the kernel counters are read, capped at 2 s.
    double settle = 15;
    std::string conn;
    bool sendOnly = false;  // no database: send and report the kernel's counters
    std::string waitFor;    // a file whose appearance starts the sending
    std::uint64_t seed = 1;
    // Datagrams handed to one sendmmsg call, and the number of reusable line buffers; ParseOptions
    // keeps it within 1 to 1024.
    unsigned batch = 64;
    // Passed whole to RecordMix; ParseOptions copies the seed into it and may enlarge
    // connectionKeys and dropKeys so that no key can collect too many records.
    zabrn::load::MixOptions mix;
    std::string shape = "mix";  // as --shape names it
};

// A fault in the command line: main catches it apart from other errors to print the usage text
// after the message, and exits with status 2 either way.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* const kUsage =
    "usage: zabrn_load --port N --conn CONNECTION [options]\n"
    "  --port N[,N...]   the collector's UDP port; several: each record goes to every\n"
    "                    port, collectors of one stream writing into one database\n"
    "  --conn TEXT       ODBC or ADO connection string of the collector's database\n"
    "  --send-only       send without reading the database (no --conn; for looking at the\n"
    "                    socket's drops alone: see the kernel counters printed)\n"
    "  --host A          loopback address of the collector (127.0.0.0/8; 127.0.0.1)\n"
    "  --count N         records to send (100000)\n"
    "  --rate N          records per second, 0 for as fast as possible (0)\n"
    "  --settle S        seconds to wait for the collector's flushes after sending (15)\n"
    "  --seed N          seed of the record mix (1)\n"
    "  --wait-for PATH   after reading the table, send only once PATH exists (up to 120 s):\n"
    "                    time for the caller to take the database away, say\n"
    "  --batch N         datagrams per sendmmsg call, 1 to 1024 (64)\n"
    "  --keys N          distinct connection rows (4000)\n"
    "  --shape NAME      how the connection rows spread: mix (LAN clients to public\n"
    "                    servers), one-destination, one-source, one-port, consecutive,\n"
    "                    one-source-users (users behind one address, to one server) (mix)\n"
    "  --drop-keys N     distinct dropped-packet rows (1000)\n"
    "  --web-pairs N     distinct client/host-name pairs (500)\n";

// The whole text must be one unsigned decimal number: an empty text, a sign, trailing characters
// ("12x") or a value beyond 64 bits all throw UsageError naming the option.
std::uint64_t ParseCount(std::string_view name, std::string_view text) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        throw UsageError(std::string(name) + ": not a whole number: " + std::string(text));
    return v;
}

// Accepts fractions ("2.5"); the !(v >= 0) test rejects negative values and NaN alike, and any
// leftover character rejects the text.
double ParseSeconds(std::string_view name, std::string_view text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(std::string(text), &used);
        if (used != text.size() || !(v >= 0)) throw std::invalid_argument("");
        return v;
    } catch (const std::exception&) {
        throw UsageError(std::string(name) + ": not a number of seconds: " + std::string(text));
    }
}

// Only loopback: the program floods its target, and must never do that to a network.
in_addr LoopbackAddress(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw UsageError("--host: not an IPv4 address: " + text);
    if ((ntohl(a.s_addr) >> 24) != 127)
        throw UsageError("--host: " + text + " is not a loopback address (127.0.0.0/8); refused");
    return a;
}

// Options are read left to right; a later repeat of an option overwrites the earlier one, except
// that each --port value appends its ports to those already given.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--send-only") {
            o.sendOnly = true;
            continue;
        }
        // Every option but --help and --send-only takes the next argument as its value; the check
        // comes before consuming it, so a value-taking option at the end reports itself.
        if (i + 1 >= argc) throw UsageError("missing value after " + std::string(arg));
        const std::string_view value = argv[++i];
        if (arg == "--host") {
            o.host = value;
        } else if (arg == "--port") {
            // Splits on commas: "5140,5141" yields 5140, then 5141; when no comma is left, find
            // gives npos and min clamps it to the rest's length, so comma + 1 cannot wrap. An
            // empty part ("5140,,5141") fails ParseCount; a trailing comma just ends the loop.
            for (std::string_view rest = value; !rest.empty();) {
                const std::size_t comma = std::min(rest.find(','), rest.size());
                const std::uint64_t p = ParseCount(arg, rest.substr(0, comma));
                if (p == 0 || p > 65535) throw UsageError("--port: out of range: " + std::string(value));
                o.ports.push_back(static_cast<int>(p));
                rest.remove_prefix(std::min(rest.size(), comma + 1));
            }
        } else if (arg == "--count") {
            o.count = ParseCount(arg, value);
        } else if (arg == "--rate") {
            // Parsed as a whole number, so a rate such as 1.5 is refused rather than rounded.
            o.rate = static_cast<double>(ParseCount(arg, value));
        } else if (arg == "--settle") {
            o.settle = ParseSeconds(arg, value);
        } else if (arg == "--conn") {
            o.conn = value;
        } else if (arg == "--wait-for") {
            o.waitFor = value;
        } else if (arg == "--seed") {
            o.seed = ParseCount(arg, value);
        } else if (arg == "--batch") {
            const std::uint64_t b = ParseCount(arg, value);
            if (b < 1 || b > 1024) throw UsageError("--batch: 1 to 1024");
            o.batch = static_cast<unsigned>(b);
        } else if (arg == "--shape") {
            // The name is stored only after ParseKeyShape accepts it, so the shape printed later
            // always matches the parsed one.
            try {
                o.mix.shape = zabrn::load::ParseKeyShape(value);
                o.shape = value;
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--shape: ") + e.what());
            }
        } else if (arg == "--keys" || arg == "--drop-keys" || arg == "--web-pairs") {
            const std::uint64_t n = ParseCount(arg, value);
            if (n < 1 || n > 1000000) throw UsageError(std::string(arg) + ": 1 to 1000000");
            const auto v = static_cast<std::uint32_t>(n);
            (arg == "--keys" ? o.mix.connectionKeys : arg == "--drop-keys" ? o.mix.dropKeys : o.mix.webPairs) = v;
        } else {
            throw UsageError("unknown option " + std::string(arg));
        }
    }
    if (o.ports.empty()) throw UsageError("--port is required");
    if (o.conn.empty() && !o.sendOnly) throw UsageError("--conn is required");
    // Checks the address now so a bad --host is reported with the usage text; the result is
    // discarded, and Run converts the text again.
    LoopbackAddress(o.host);
    // Copied after the loop, so --seed may appear anywhere on the line.
    o.mix.seed = o.seed;
    // The count of records per key is read from the sums modulo RecordMix::kCountModulus:
    // keep the mean far enough below it that no key can reach it.
    const auto needed = [&](unsigned percent) {
        const double records = static_cast<double>(o.count * o.ports.size()) * percent / 100.0;
        return static_cast<std::uint32_t>(std::ceil(records / 2000.0));
    };
    // Only raises: a --keys or --drop-keys value larger than this is kept.
    o.mix.connectionKeys = std::max(o.mix.connectionKeys, needed(o.mix.connectionPercent));
    o.mix.dropKeys = std::max(o.mix.dropKeys, needed(o.mix.dropPercent));
    return o;
}

// The kernel's UDP counters (/proc/net/snmp): how many datagrams the host took in and how
// many it dropped for want of room in a socket's receive buffer.
struct UdpCounters {
    std::map<std::string, long long> values;
    // A name absent from the file reads as 0, so differences of counters on a host without the
    // file come out as 0.
    long long Get(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? 0 : it->second;
    }
};

// The file holds two lines starting with "Udp:": the first gives the counter names, the second
// their values, in the same order. After skipping the "Udp:" token of each, names and values are
// paired by position; a missing file leaves the map empty.
UdpCounters ReadUdpCounters() {
    UdpCounters c;
    std::ifstream in("/proc/net/snmp");
    std::string header, values;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Udp:")) continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream h(header), v(values);
    std::string name, skip;
    h >> skip;
    v >> skip;
    long long n = 0;
    while (h >> name && v >> n) c.values[name] = n;
    return c;
}

struct Sums {
    std::int64_t transmitted = 0;
    std::int64_t received = 0;
};

// What the collector's tables hold for this device, in a form that Compare can subtract from a
// baseline.
struct Stored {
    // Indexed like RecordMix::Keys(); a key without a stored group keeps zero sums.
    std::vector<Sums> keys;            // by RecordMix key
    std::unordered_set<std::string> dnsPairs;  // "client|hostname"
    std::size_t otherRows = 0;         // groups of this device that no key of the mix has
};

// A NULL field reads as 0; from_chars leaves v at 0 on unparsable text and stops at the first
// non-digit, so "12.5" reads as 12.
std::int64_t ToInt64(const std::optional<std::string>& field) {
    if (!field) return 0;
    std::int64_t v = 0;
    std::from_chars(field->data(), field->data() + field->size(), v);
    return v;
}

// Sums the filter rows of one device per group, rebuilds each group's key text with
// TrafficKey::Text and looks it up in keyIndex to place the sums under the mix's key index; groups
// that match no key are only counted. Host-name pairs come from the whole dns table, with no
// device filter.
Stored ReadStored(zabrn::odbc::Connection& db, std::uint32_t device,
                  const std::unordered_map<std::string, std::uint32_t>& keyIndex, std::size_t keyCount) {
    Stored s;
    s.keys.resize(keyCount);
    zabrn::odbc::DataSet rows(db);
    // The device is the source address in host order, written into the query as a decimal number.
    rows.Open("SELECT `source`, `destination`, `remoteif`, `port`, `user`, SUM(`transmitted`), SUM(`received`) "
              "FROM `filter` WHERE `device` = " + std::to_string(device) +
              " GROUP BY `source`, `destination`, `remoteif`, `port`, `user`");
    for (rows.First(); !rows.Eof(); rows.Next()) {
        const std::string key = zabrn::load::TrafficKey::Text(
            static_cast<std::uint32_t>(ToInt64(rows.Field(0))), static_cast<std::uint32_t>(ToInt64(rows.Field(1))),
            rows.Field(2).value_or(""), static_cast<std::int32_t>(ToInt64(rows.Field(3))), rows.Field(4).value_or(""));
        const auto it = keyIndex.find(key);
        if (it == keyIndex.end()) {
            ++s.otherRows;
            continue;
        }
        // Assignment, not addition: a later group whose key text matches the same index replaces
        // the earlier sums.
        s.keys[it->second] = {ToInt64(rows.Field(5)), ToInt64(rows.Field(6))};
    }
    rows.Close();
    zabrn::odbc::DataSet dns(db);
    dns.Open("SELECT DISTINCT `client`, `hostname` FROM `dns`");
    for (dns.First(); !dns.Eof(); dns.Next())
        s.dnsPairs.insert(std::to_string(ToInt64(dns.Field(0))) + "|" + dns.Field(1).value_or(""));
    return s;
}

// Tallies kept while sending, per single stream; Compare multiplies them by the number of ports.
struct Expected {
    std::vector<Sums> sums;              // by key
    std::vector<std::uint64_t> records;  // by key
    std::vector<std::uint64_t> webRecords;  // by web pair
    std::uint64_t connections = 0, drops = 0, web = 0;
};

// What the table holds now beyond the baseline, compared with what was sent.
struct Outcome {
    std::uint64_t storedConnections = 0, storedDrops = 0;
    std::int64_t transmitted = 0, received = 0;  // stored beyond the baseline
    std::int64_t expectedTransmitted = 0, expectedReceived = 0;
    // keysSent counts only keys that received at least one record in this run; keysComplete counts
    // those whose byte sums arrived exactly.
    std::size_t keysComplete = 0, keysSent = 0;
    std::size_t pairsStored = 0, pairsSent = 0;
    // copies: the collectors that each stored the whole stream.
    bool Complete(const Expected& e, std::uint64_t copies) const {
        return storedConnections == e.connections * copies && storedDrops == e.drops * copies &&
               keysComplete == keysSent &&
               transmitted == expectedTransmitted && received == expectedReceived && pairsStored == pairsSent;
    }
};

// Subtracts the baseline from the current sums key by key and decodes each key's record count from
// one of its sums with RecordMix::CountOf: the received sum for a drop key, the transmitted sum
// otherwise. Expected values are scaled by copies.
Outcome Compare(const RecordMix& mix, const Expected& e, const Stored& base, const Stored& now,
                std::int64_t copies) {
    Outcome o;
    for (std::size_t k = 0; k < e.sums.size(); ++k) {
        const Sums d{now.keys[k].transmitted - base.keys[k].transmitted,
                     now.keys[k].received - base.keys[k].received};
        const std::int64_t count = RecordMix::CountOf(mix.IsDropKey(k) ? d.received : d.transmitted);
        (mix.IsDropKey(k) ? o.storedDrops : o.storedConnections) += static_cast<std::uint64_t>(count);
        // Keys that got no records in this run still add their growth to the totals, so rows
        // growing from elsewhere show up as a mismatch of the byte sums.
        o.transmitted += d.transmitted;
        o.received += d.received;
        o.expectedTransmitted += e.sums[k].transmitted * copies;
        o.expectedReceived += e.sums[k].received * copies;
        if (e.records[k] == 0) continue;
        ++o.keysSent;
        if (d.transmitted == e.sums[k].transmitted * copies && d.received == e.sums[k].received * copies)
            ++o.keysComplete;
    }
    // Pairs are checked only for presence in the current read; the baseline is not consulted, so a
    // pair stored before the run also counts.
    const auto& pairs = mix.WebPairs();
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (e.webRecords[p] == 0) continue;
        ++o.pairsSent;
        if (now.dnsPairs.contains(std::to_string(pairs[p].client) + "|" + pairs[p].hostName)) ++o.pairsStored;
    }
    return o;
}

std::string Dotted(std::uint32_t a) { return zabrn::load::DottedIp(a); }

// Builds the key index, connects one socket per port, reads the baseline, optionally waits for
// --wait-for, sends every record to every port with pacing, then polls the database until the sums
// are complete or --settle expires. Returns 0 when complete, 1 otherwise; thrown errors become
// status 2 in main.
int Run(const Options& o) {
    RecordMix mix(o.mix);
    std::unordered_map<std::string, std::uint32_t> keyIndex;
    // Maps each key's text to its index so that ReadStored can place database groups; emplace
    // keeps the first index if two keys share a text.
    for (std::size_t k = 0; k < mix.Keys().size(); ++k) keyIndex.emplace(mix.Keys()[k].Text(), static_cast<std::uint32_t>(k));

    // A connected socket per collector: the kernel picks the source address once, and that
    // address is the device the collectors file the rows under.
    std::vector<int> fds;
    for (const int port : o.ports) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = LoopbackAddress(o.host);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        // Asks for a 4 MiB send buffer; the return value is ignored, so a smaller buffer granted
        // by the kernel goes unnoticed.
        const int sendBuffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        fds.push_back(fd);
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ::getsockname(fds.front(), reinterpret_cast<sockaddr*>(&from), &fromLength);
    const std::uint32_t device = ntohl(from.sin_addr.s_addr);
    std::string portList;
    for (const int port : o.ports) portList += (portList.empty() ? "" : ",") + std::to_string(port);
    // Each port receives the full stream, so every expected count and sum is multiplied by this.
    const auto copies = static_cast<std::int64_t>(o.ports.size());

    zabrn::odbc::Connection db;
    Stored baseline;
    // The baseline is read before any datagram is sent; in send-only mode no connection is opened.
    if (!o.sendOnly) {
        db.Open(o.conn);
        baseline = ReadStored(db, device, keyIndex, mix.Keys().size());
    }

    std::printf("zabrn_load: %llu records to %s:%s from %s, %s\n", static_cast<unsigned long long>(o.count),
                o.host.c_str(), portList.c_str(), Dotted(device).c_str(),
                o.rate > 0 ? ("at " + std::to_string(static_cast<long long>(o.rate)) + " records/s").c_str()
                           : "as fast as possible");
    // Keys() holds connection and drop keys together, so the connection rows are the total minus
    // dropKeys.
    std::printf("mix: %zu connection rows (%s), %zu dropped-packet rows, %zu host-name pairs\n",
                mix.Keys().size() - static_cast<std::size_t>(o.mix.dropKeys), o.shape.c_str(),
                static_cast<std::size_t>(o.mix.dropKeys),
                mix.WebPairs().size());
    std::fflush(stdout);

    // Polls every 20 ms after the baseline is read and before the first datagram, so the database
    // can be taken away in between; after 120 s the run fails with status 2.
    if (!o.waitFor.empty()) {
        std::printf("waiting for %s\n", o.waitFor.c_str());
        std::fflush(stdout);
        const auto giveUp = Clock::now() + std::chrono::seconds(120);
        while (::access(o.waitFor.c_str(), F_OK) != 0) {
            if (Clock::now() > giveUp) throw std::runtime_error(o.waitFor + " did not appear within 120 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Expected e;
    e.sums.resize(mix.Keys().size());
    e.records.resize(mix.Keys().size());
    e.webRecords.resize(mix.WebPairs().size());

    // One buffer per batch slot, reused for every batch; the iovec entries point into these
    // strings, so a slot must not be rewritten until its batch has gone to all ports.
    std::vector<std::string> lines(o.batch);
    for (auto& l : lines) l.reserve(512);
    std::vector<iovec> iov(o.batch);
    std::vector<mmsghdr> msgs(o.batch);

    // Read before sending so that the report shows only the growth during this run.
    const UdpCounters udpBefore = ReadUdpCounters();
    const auto start = Clock::now();
    std::time_t headerTime = 0;
    std::uint64_t sent = 0;
    while (sent < o.count) {
        // The last batch may be short: 100 records in batches of 64 go as 64, then 36.
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(o.batch, o.count - sent));
        // The mix's header time changes only when the wall-clock second changes, not for each
        // batch.
        if (const std::time_t t = std::time(nullptr); t != headerTime) {
            headerTime = t;
            mix.SetHeaderTime(t);
        }
        for (unsigned j = 0; j < n; ++j) {
            // Next writes the datagram into the slot's buffer and reports the kind, the key or
            // web-pair index, and the bytes that record adds.
            const zabrn::load::Contribution c = mix.Next(lines[j]);
            switch (c.kind) {
            case RecordKind::Connection: ++e.connections; break;
            case RecordKind::Drop: ++e.drops; break;
            case RecordKind::Web: ++e.web; break;
            }
            // Web requests are counted per pair only; they add nothing to the sums, and the final
            // report excludes them from the metered records.
            if (c.kind == RecordKind::Web) {
                ++e.webRecords[c.key];
            } else {
                e.sums[c.key].transmitted += c.transmitted;
                e.sums[c.key].received += c.received;
                ++e.records[c.key];
            }
            iov[j] = {lines[j].data(), lines[j].size()};
            msgs[j] = {};
            msgs[j].msg_hdr.msg_iov = &iov[j];
            msgs[j].msg_hdr.msg_iovlen = 1;
        }
        // Absolute pacing: the batch that starts at record "sent" waits until sent / rate seconds
        // after start; at 200000 records/s the batch starting at 64000 waits until 0.32 s. Late
        // batches go at once, so a delay is made up rather than carried forward.
        if (o.rate > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(sent) / o.rate));
            if (Clock::now() < due) std::this_thread::sleep_until(due);
        }
        // The same batch goes to each port in turn; sendmmsg may accept fewer messages than asked,
        // and the inner loop resumes at the first unsent one.
        for (std::size_t f = 0; f < fds.size(); ++f) {
            std::optional<Clock::time_point> stalledSince;
            for (unsigned done = 0; done < n;) {
                const int r = ::sendmmsg(fds[f], msgs.data() + done, n - done, 0);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    if (errno == ENOBUFS || errno == EAGAIN) {
                        // The local queue is full for a moment; give up only when it stays so.
                        if (!stalledSince) stalledSince = Clock::now();
                        if (Clock::now() - *stalledSince > std::chrono::seconds(10))
                            throw std::runtime_error(std::string("sendmmsg: ") + std::strerror(errno) + " for 10 s");
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                        continue;
                    }
                    // On a connected UDP socket this error reports a port-unreachable answer to an
                    // earlier datagram; the message includes how many records had been sent to
                    // that port.
                    if (errno == ECONNREFUSED)
                        throw std::runtime_error("nothing listens on " + o.host + ":" + std::to_string(o.ports[f]) +
                                                 " (after " + std::to_string(sent + done) + " records)");
                    throw std::runtime_error(std::string("sendmmsg: ") + std::strerror(errno));
                }
                done += static_cast<unsigned>(r);
                // Any progress resets the stall clock, so only 10 s without a single accepted
                // datagram ends the run.
                stalledSince.reset();
            }
        }
        sent += n;
    }
    // Measured up to the end of sending, pacing sleeps included, before any settling.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const int fd : fds) ::close(fd);

    // A key's record count is read from its sums modulo RecordMix::kCountModulus, so the busiest
    // key times the ports must stay below it; otherwise the run is declared unmeasurable with
    // status 2.
    std::uint64_t busiest = 0;
    for (auto r : e.records) busiest = std::max(busiest, r);
    if (busiest * o.ports.size() >= static_cast<std::uint64_t>(RecordMix::kCountModulus))
        throw std::runtime_error("a key took " + std::to_string(busiest) +
                                 " records, too many to count from its sums; use more --keys");

    std::printf("sent: %llu records (%llu closed connections, %llu dropped packets, %llu web requests) in %.3f s\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(e.connections),
                static_cast<unsigned long long>(e.drops), static_cast<unsigned long long>(e.web), seconds);
    std::printf("records/s sustained: %.0f\n", seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
    // Sleeps at most 2 s, then prints only the kernel's view and exits 0 whatever was dropped.
    if (o.sendOnly) {
        // Time for the collector to take in what is queued; then the kernel's view.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(o.settle, 2.0)));
        const UdpCounters udpAfter = ReadUdpCounters();
        std::printf("kernel UDP counters during the run: InDatagrams +%lld, RcvbufErrors +%lld, InErrors +%lld\n",
                    udpAfter.Get("InDatagrams") - udpBefore.Get("InDatagrams"),
                    udpAfter.Get("RcvbufErrors") - udpBefore.Get("RcvbufErrors"),
                    udpAfter.Get("InErrors") - udpBefore.Get("InErrors"));
        return 0;
    }
    std::printf("waiting up to %.0f s for the collector to store them\n", o.settle);
    std::fflush(stdout);

    // The collector writes on its own timer: read until everything is there or time is up.
    const auto settleEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.settle));
    Stored now;
    Outcome out;
    // Reads every 500 ms until the comparison is complete or --settle has passed. A failed read
    // closes the connection so that the next attempt reopens it; after the deadline the failure is
    // rethrown, ending with status 2. Once one read has succeeded, out holds the last successful
    // comparison.
    for (bool read = false;;) {
        // The database may be away for a while (see --wait-for): read again once it is back.
        try {
            if (!db.IsOpen()) db.Open(o.conn);
            now = ReadStored(db, device, keyIndex, mix.Keys().size());
            out = Compare(mix, e, baseline, now, copies);
            read = true;
        } catch (const std::exception&) {
            db.Close();
            if (Clock::now() >= settleEnd) throw;
        }
        if ((read && out.Complete(e, o.ports.size())) || Clock::now() >= settleEnd) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const UdpCounters udpAfter = ReadUdpCounters();

    // Every collector meters the whole stream.
    const std::uint64_t metered = (e.connections + e.drops) * o.ports.size();
    const std::uint64_t stored = out.storedConnections + out.storedDrops;
    // Negative when more records were decoded from the table than this run sent.
    const long long lost = static_cast<long long>(metered) - static_cast<long long>(stored);
    std::printf("records stored: %llu of %llu metered records (closed connections %llu of %llu, dropped packets %llu of %llu)\n",
                static_cast<unsigned long long>(stored), static_cast<unsigned long long>(metered),
                static_cast<unsigned long long>(out.storedConnections),
                static_cast<unsigned long long>(e.connections * o.ports.size()),
                static_cast<unsigned long long>(out.storedDrops), static_cast<unsigned long long>(e.drops * o.ports.size()));
    std::printf("records lost: %lld\n", lost);
    std::printf("byte sums: transmitted %lld of %lld, received %lld of %lld; rows complete: %zu of %zu\n",
                static_cast<long long>(out.transmitted), static_cast<long long>(out.expectedTransmitted),
                static_cast<long long>(out.received), static_cast<long long>(out.expectedReceived), out.keysComplete,
                out.keysSent);
    std::printf("host names: %zu of %zu client/host-name pairs stored (web requests are not counted one by one)\n",
                out.pairsStored, out.pairsSent);
    // Groups of this device whose key text matches no key of the mix; they are counted but not
    // compared.
    if (now.otherRows) std::printf("rows of this device not made by this run's mix: %zu\n", now.otherRows);
    std::printf("kernel UDP counters during the run: InDatagrams +%lld, RcvbufErrors +%lld, InErrors +%lld\n",
                udpAfter.Get("InDatagrams") - udpBefore.Get("InDatagrams"),
                udpAfter.Get("RcvbufErrors") - udpBefore.Get("RcvbufErrors"),
                udpAfter.Get("InErrors") - udpBefore.Get("InErrors"));
    std::fflush(stdout);
    // Decided by the last successful comparison; when the deadline passes incomplete, the status
    // is 1.
    return out.Complete(e, o.ports.size()) ? 0 : 1;
}

}  // namespace

// ParseOptions runs inside the try block, so its UsageError prints the message and usage; --help
// exits 0 from within ParseOptions.
int main(int argc, char** argv) {
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zabrn_load: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zabrn_load: %s\n", e.what());
        return 2;
    }
}
