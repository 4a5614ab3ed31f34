// The firewall record parser: one syslog line becomes a pending traffic row (closed
// connection, dropped packet) or host-name row (web request), and the host hears of it
// through a statistic line.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "capture.h"
#include "host.h"
#include "ini.h"
#include "pending.h"
#include "settings.h"
#include "strlist.h"

namespace zabrn {

// The text between the first "<" and the first ">" of a token.
std::string_view ExtractPriority(std::string_view token);

// "yyyy-mm-dd hh:nn" of a local time, cached per minute.
class MinuteBucket {
public:
    std::string_view Of(std::time_t t);

private:
    std::time_t minute_ = -1;
    std::string text_;
};

class RecordParser {
public:
    using Clock = std::function<std::time_t()>;

    RecordParser(EngineHost& host, FilterTable& filterRecs, DnsTable& dnsRecs);

    // The settings the parser reads; lists == nullptr means the engine's start-up ended
    // before the interface lists were built, and every record that needs them fails.
    void Configure(const DaemonSettings* settings, const IniFile* ini, const InterfaceLists* lists);
    void SetCapture(CaptureFile* capture) { capture_ = capture; }
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    // Parses one record from the given device. Never throws for a bad record: it is
    // logged as "PROCESS " + line and dropped. Only a failure of that LogError call leaves.
    void ProcessFilterString(std::string_view line, std::uint32_t device);
    // The minute bucket of the current time, by the parser's clock.
    std::string_view Bucket();

private:
    void Process(std::string_view line, std::uint32_t device);
    void ClosedConnection(std::string_view line, std::uint32_t device);
    void DroppedPacket(std::uint32_t device);
    void WebRequest();
    const InterfaceLists& Lists() const;

    EngineHost& host_;
    FilterTable& filterRecs_;
    DnsTable& dnsRecs_;
    const DaemonSettings* settings_ = nullptr;
    const IniFile* ini_ = nullptr;
    const InterfaceLists* lists_ = nullptr;
    CaptureFile* capture_ = nullptr;
    Clock clock_;
    MinuteBucket bucket_;
    // Working storage reused from record to record.
    StringList tokens_;
    StringList urlParts_;
    std::string joined_;
    std::string scratch_;
    std::string stat_;
    std::string remoteIf_;
    std::string url_;
    std::string clientText_;
};

}  // namespace zabrn
