#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ini.h"
#include "settings.h"

using namespace zabrn;
using Parts = std::vector<std::string>;

TEST(IniFile, ReadingRules) {
    const IniFile ini = IniFile::Parse(
        "orphan=ignored\r\n"
        "  [ Daemon ]  \r\n"
        "; comment=1\n"
        "Port = 600  \n"
        "port=700\n"
        "filter=\"<6>\"\n"
        "empty=\n"
        "bare line\n"
        "[daemon]\n"
        "save=5\n"
        "[wan]\r"
        "1.2.3.4=WAN1\r");
    EXPECT_EQ(ini.ReadInteger("daemon", "port", 514), 600);       // first value, blanks trimmed
    EXPECT_EQ(ini.ReadString("DAEMON", "FILTER", ""), "\"<6>\"");  // quotes stay
    EXPECT_EQ(ini.ReadString("daemon", "empty", "dflt"), "");     // present but empty
    EXPECT_EQ(ini.ReadString("daemon", "missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("daemon", "save", 1000), 1000);     // only the first [daemon] counts
    EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none");
    EXPECT_EQ(ini.ReadSection("daemon"), (Parts{"Port", "port", "filter", "empty", ""}));
    EXPECT_EQ(ini.ReadString("wan", "1.2.3.4", ""), "WAN1");       // CR alone ends a line
}

TEST(IniFile, IntegerDefaults) {
    struct Case {
        const char* line;
        std::int32_t port;
    };
    const Case cases[] = {{"port=0x202", 514}, {"port=abc", 514}, {"port=", 514},
                          {"", 514},           {"port=$10", 16},  {"port=0", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ReadDaemonSettings(IniFile::Parse(std::string("[daemon]\n") + c.line)).port, c.port) << c.line;

    const DaemonSettings d = ReadDaemonSettings(IniFile{});
    EXPECT_EQ(d.buffer, 8192);
    EXPECT_EQ(d.save, 1000);
    EXPECT_EQ(d.connection, "");
}

TEST(IniFile, LoadMissingAndUnreadable) {
    const auto dir = std::filesystem::temp_directory_path() / ("zabrn_ini_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(IniFile::Load(dir / "none.ini").Sections().empty());
    // A folder where the file should be cannot be read.
    std::filesystem::create_directories(dir / "config.ini");
    EXPECT_THROW(IniFile::Load(dir / "config.ini"), std::system_error);
    std::filesystem::remove_all(dir);
}

TEST(InterfaceLists, Building) {
    struct Case {
        const char* text;
        Parts wanIfaces;
        Parts ignore;
        Parts wanAddrs;
    };
    const Case cases[] = {
        {"[daemon]\nwanif=wan1, wan2\n", {"wan1", "wan2"}, {}, {}},
        {"[daemon]\nwanif=my wan\n", {"my", "wan"}, {}, {}},
        {"[daemon]\nwanif=\"my wan\"\n", {"my wan"}, {}, {}},
        {"[daemon]\nwanif=a,,b\nignore=a,,b\n", {"a", "", "b"}, {"a", "b"}, {}},
        {"[daemon]\n[wan]\n1.2.3.4=WAN1\n", {"WAN1"}, {}, {"1.2.3.4"}},
        {"[daemon]\nwanif=wan1\n[wan]\n1.2.3.4=WAN1\n5.6.7.8=\n9.9.9.9=dmz\n",
         {"wan1", "dmz"}, {}, {"1.2.3.4", "5.6.7.8", "9.9.9.9"}},
        {"[wan]\nnoequals\n", {}, {}, {""}},
    };
    for (const auto& c : cases) {
        const InterfaceLists lists = BuildInterfaceLists(IniFile::Parse(c.text));
        EXPECT_EQ(lists.wanIfaces.ToVector(), c.wanIfaces) << c.text;
        EXPECT_EQ(lists.ignoreIfaces.ToVector(), c.ignore) << c.text;
        EXPECT_EQ(lists.wanAddrs.ToVector(), c.wanAddrs) << c.text;
    }
}
