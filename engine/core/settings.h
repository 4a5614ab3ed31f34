// The engine's reading of config.ini: keys of section daemon with their defaults, and the
// interface lists built from sections daemon and wan.
#pragma once

#include <cstdint>
#include <string>

#include "ini.h"
#include "strlist.h"

namespace zabrn {

struct DaemonSettings {
    std::string filterPriority;  // daemon/filter
    std::string httpPriority;    // daemon/http
    std::string dropPriority;    // daemon/drop
    std::string connection;      // zabdb/conn
    std::int32_t port = 514;     // daemon/port: 0 means no listener
    std::int32_t buffer = 8192;  // daemon/buffer: largest datagram accepted
    std::int32_t save = 1000;    // daemon/save: flush period in ms, 0 means none
    // daemon/maxrows: traffic rows of the current minute, and host names, held in memory while
    // the database is away; beyond them, rows go to the spool on disk (rows of finished
    // minutes always do)
    std::int32_t maxRows = 100000;
};

DaemonSettings ReadDaemonSettings(const IniFile& ini);

struct InterfaceLists {
    StringList wanAddrs;      // keys of section wan: the firewall's own WAN addresses
    StringList wanIfaces;     // daemon/wanif plus every value of section wan
    StringList ignoreIfaces;  // daemon/ignore without empty names
};

InterfaceLists BuildInterfaceLists(const IniFile& ini);

}  // namespace zabrn
