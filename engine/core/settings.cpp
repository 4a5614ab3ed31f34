/*
 * Reads the engine's settings and its interface lists from a loaded config.ini. Both functions
 * only read the IniFile.
 */
#include "settings.h"

namespace zabrn {

DaemonSettings ReadDaemonSettings(const IniFile& ini) {
    DaemonSettings s;
    s.filterPriority = ini.ReadString("daemon", "filter", "");
    s.httpPriority = ini.ReadString("daemon", "http", "");
    s.dropPriority = ini.ReadString("daemon", "drop", "");
    s.connection = ini.ReadString("zabdb", "conn", "");
    // Each default is the member's own initializer, so a missing or refused port stays 514.
    s.port = ini.ReadInteger("daemon", "port", s.port);
    s.buffer = ini.ReadInteger("daemon", "buffer", s.buffer);
    s.save = ini.ReadInteger("daemon", "save", s.save);
    s.maxRows = ini.ReadInteger("daemon", "maxrows", s.maxRows);
    return s;
}

InterfaceLists BuildInterfaceLists(const IniFile& ini) {
    InterfaceLists lists;
    const std::vector<std::string> wanKeys = ini.ReadSection("wan");
    lists.wanAddrs.Assign(wanKeys);

    lists.wanIfaces.Split(ini.ReadString("daemon", "wanif", ""), ',');
    for (const auto& key : wanKeys) {
        const std::string* value = ini.Find("wan", key);
        if (value && !value->empty() && !lists.wanIfaces.Contains(*value)) lists.wanIfaces.Add(*value);
    }

    lists.ignoreIfaces.Split(ini.ReadString("daemon", "ignore", ""), ',');
    // Walks from the end so that Delete shifts no entry still to be visited. Names that
    // TrimControl leaves empty are dropped.
    for (std::size_t i = lists.ignoreIfaces.Count(); i-- > 0;)
        if (TrimControl(lists.ignoreIfaces.At(i)).empty()) lists.ignoreIfaces.Delete(i);
    return lists;
}

}  // namespace zabrn
