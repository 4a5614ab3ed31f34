// Realistic firewall records for load runs and benchmarks: closed connections (outgoing, and
// incoming on the WAN interface), dropped packets and web requests, in the firewall's syslog
// format, over fixed sets of traffic keys and host names. Each record says which key it adds
// to and by how much, so that a load run can tell exactly what the collector must store.
//
// Counting by sums: every record that is metered adds 1 modulo kCountModulus to one sum of
// its key (the transmitted sum of a connection key, the received sum of a drop key), so the
// number of records that reached a key can be read back from the stored sums, as long as a
// key takes fewer than kCountModulus records in a run.
//
// The collector that reads these records must run with
//   [daemon] filter=6 drop=4 http=5 wanif=wan1   and   [wan] 203.0.113.1=WAN1
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn::load {

// The firewall's own WAN address and the name that config.ini gives it.
inline constexpr const char* kWanAddress = "203.0.113.1";
inline constexpr const char* kWanName = "WAN1";

// The columns of table filter that identify a row, without minute and device.
struct TrafficKey {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::string remoteIf;
    std::int32_t port = 0;
    std::string user;

    // One text per key, for lookups: "source|destination|remoteif|port|user".
    std::string Text() const;
    static std::string Text(std::uint32_t source, std::uint32_t destination, const std::string& remoteIf,
                            std::int32_t port, const std::string& user);
};

// A (client, host name) row of table dns.
struct WebPair {
    std::uint32_t client = 0;
    std::string hostName;
};

enum class RecordKind { Connection, Drop, Web };

// What one record adds: to Keys()[key] for connections and drops, to WebPairs()[key] for
// web requests (whose transmitted and received are 0).
struct Contribution {
    RecordKind kind = RecordKind::Connection;
    std::uint32_t key = 0;
    std::int64_t transmitted = 0;
    std::int64_t received = 0;
};

// How the connection keys spread over addresses and ports. Mix: clients of a LAN reaching
// public servers on the usual ports. The others are skewed, each as a network can be: every
// client to one destination and port (a LAN and its DNS server or proxy), one client to
// many destinations (a server or a NAT gateway), one port for all, consecutive source and
// destination addresses, and many users behind one address sent to one destination and port
// (a terminal server or a proxy, whose keys differ in the user name alone). All their
// connections are outgoing, and only the last shape's carry a user name.
enum class KeyShape { Mix, OneDestination, OneSource, OnePort, Consecutive, OneSourceUsers };

// The shape named by "mix", "one-destination", "one-source", "one-port", "consecutive" or
// "one-source-users"; throws std::invalid_argument for any other text.
KeyShape ParseKeyShape(std::string_view name);

struct MixOptions {
    std::uint64_t seed = 1;
    std::uint32_t connectionKeys = 4000;  // distinct client/destination/port/user rows
    std::uint32_t dropKeys = 1000;        // distinct remote address/port rows of drops
    std::uint32_t webPairs = 500;         // distinct client/host-name pairs
    KeyShape shape = KeyShape::Mix;       // of the connection keys
    unsigned connectionPercent = 85;      // the rest after drops is web requests
    unsigned dropPercent = 10;
    unsigned incomingPercent = 10;  // of connections: incoming on the WAN interface
    unsigned corePercent = 5;       // of outgoing connections: leaving through "core"
};

class RecordMix {
public:
    static constexpr std::int64_t kCountModulus = 4096;

    explicit RecordMix(const MixOptions& options);

    // Writes the next record (one syslog line without a line end) over out.
    Contribution Next(std::string& out);
    // The time written into the record headers (the collector does not read it).
    void SetHeaderTime(std::time_t t);

    const std::vector<TrafficKey>& Keys() const { return keys_; }
    const std::vector<WebPair>& WebPairs() const { return webPairs_; }
    // True for the keys of dropped packets (counted by their received sum).
    bool IsDropKey(std::size_t key) const { return key >= dropBase_; }
    // The number of records that a stored sum stands for (see kCountModulus).
    static std::int64_t CountOf(std::int64_t sum) {
        return ((sum % kCountModulus) + kCountModulus) % kCountModulus;
    }

private:
    // How a connection key is written: which token carries which side.
    struct ConnectionShape {
        bool incoming;
        bool viaCore;
        std::uint16_t sourcePort;
        std::string client;    // connsrcip of outgoing, conndestip of incoming
        std::string remote;    // conndestip of outgoing, connsrcip of incoming
        std::string port;
        std::string user;      // empty: no srcusername token
        std::string protocol;
    };
    struct DropShape {
        std::string remote;
        std::string port;
        std::string protocol;
    };
    struct WebShape {
        std::string client;
        std::string url;
    };

    std::uint64_t Random();
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Random() % n); }
    void WriteConnection(std::string& out, const ConnectionShape& c, std::int64_t origsent,
                         std::int64_t termsent);
    void WriteDrop(std::string& out, const DropShape& d, std::int64_t length);
    void WriteWeb(std::string& out, const WebShape& w);

    MixOptions options_;
    std::uint64_t state_;
    std::string header_;  // "yyyy-mm-dd hh:mm:ss"
    std::vector<TrafficKey> keys_;
    std::size_t dropBase_ = 0;
    std::vector<ConnectionShape> connections_;
    std::vector<DropShape> drops_;
    std::vector<WebPair> webPairs_;
    std::vector<WebShape> webShapes_;
};

// Dotted text of an address whose high byte is the first octet.
std::string DottedIp(std::uint32_t address);

}  // namespace zabrn::load
