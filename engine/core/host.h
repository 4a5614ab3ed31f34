// What the collection engine needs of the program that hosts it. All calls come on the
// engine's thread. The engine relies on nothing a call returns; an exception thrown by a
// host procedure is handled as the engine's own failure at that point.
#pragma once

#include <string_view>

namespace zabrn {

class EngineHost {
public:
    virtual ~EngineHost() = default;
    // A record that failed ("PROCESS " + line) or counted nothing ("PROCESSED_BUT_ZERO ").
    virtual void LogError(std::string_view text) = 0;
    // Every received record, trimmed, before parsing; also while the engine is paused.
    virtual void ShowSyslogLine(std::string_view text) = 0;
    // A statistic line: "FILTER S=", "DROP D=" or "DNS ".
    virtual void ShowStat(std::string_view text) = 0;
    // A failure outside record parsing: a start-up step, a flush, a shutdown step. The
    // console shows it, the service writes it to the system log.
    virtual void ShowException(std::string_view text) = 0;
    // A change that needs no action: the database reachable again, spooled rows written,
    // rows kept in the spool at a stop. It goes where failures go unless the host tells it
    // apart (the service logs it at info level).
    virtual void ShowNotice(std::string_view text) { ShowException(text); }
};

}  // namespace zabrn
