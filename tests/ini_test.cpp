/*
 * Checks the INI reader, the settings built from it and the in-place INI writer against expected
 * results. IniFile parses text or a file and answers lookups by section and key.
 * ReadDaemonSettings and BuildInterfaceLists turn a parsed file into daemon settings and interface
 * lists. IniFileWriter edits a file on disk, and IniKeyProblem and IniValueProblem decide which
 * keys and values it refuses. The writer tests share one temporary config.ini through the
 * IniWriterTest fixture and rewrite it before each case, so every case starts from its own bytes.
 * The failure tests compare the file with its earlier bytes to show that a refused or cut-short
 * write leaves it untouched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "ini.h"
#include "settings.h"
#include "support/files.h"

using namespace zabrn;
using Parts = std::vector<std::string>;

// One parsed text covers the reader's rules at once. Keys before any header are not reachable
// through the empty section name. Section and key names match regardless of case and surrounding
// blanks. Lines starting with ';' are skipped, and CR LF, LF or a lone CR each end a line.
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
    // Port and port are one key regardless of case, so the lookup stops at 600 and never reaches
    // 700; the trailing blanks after 600 do not spoil the integer.
    EXPECT_EQ(ini.ReadInteger("daemon", "port", 514), 600);       // first value, blanks trimmed
    EXPECT_EQ(ini.ReadString("DAEMON", "FILTER", ""), "\"<6>\"");  // quotes stay
    EXPECT_EQ(ini.ReadString("daemon", "empty", "dflt"), "");     // present but empty
    EXPECT_EQ(ini.ReadString("daemon", "missing", "dflt"), "dflt");
    // The save=5 under the second [daemon] header is never consulted, so the default comes back.
    EXPECT_EQ(ini.ReadInteger("daemon", "save", 1000), 1000);     // only the first [daemon] counts
    EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none");
    // ReadSection lists the keys as written and in file order, duplicates included. The bare line
    // without '=' appears as an empty key, while the comment line does not appear at all.
    EXPECT_EQ(ini.ReadSection("daemon"), (Parts{"Port", "port", "filter", "empty", ""}));
    EXPECT_EQ(ini.ReadString("wan", "1.2.3.4", ""), "WAN1");       // CR alone ends a line
}

TEST(IniFile, IntegerDefaults) {
    struct Case {
        const char* line;
        std::int32_t port;
    };
    // Each case is one line after [daemon], and anything that does not read as an integer gives
    // the default 514. C-style 0x202 is refused, while the '$' prefix reads as hexadecimal, so $10
    // gives 16. An explicit 0 is kept rather than treated as missing.
    const Case cases[] = {{"port=0x202", 514}, {"port=abc", 514}, {"port=", 514},
                          {"", 514},           {"port=$10", 16},  {"port=0", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ReadDaemonSettings(IniFile::Parse(std::string("[daemon]\n") + c.line)).port, c.port) << c.line;

    // An IniFile with no sections yields every default.
    const DaemonSettings d = ReadDaemonSettings(IniFile{});
    EXPECT_EQ(d.buffer, 8192);
    EXPECT_EQ(d.save, 1000);
    EXPECT_EQ(d.connection, "");
}

TEST(IniFile, LoadMissingAndUnreadable) {
    // The process id in the directory name keeps parallel runs of this test from sharing a
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zabrn_ini_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A missing file loads as an empty IniFile rather than throwing.
    EXPECT_TRUE(IniFile::Load(dir / "none.ini").Sections().empty());
    // A folder where the file should be cannot be read.
    std::filesystem::create_directories(dir / "config.ini");
    // A directory at the file's path throws std::system_error instead of loading as empty.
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
        // A byte-order mark at the start hides nothing.
        {"\xEF\xBB\xBF[daemon]\nwanif=wan1\n[wan]\n1.2.3.4=dmz\n", {"wan1", "dmz"}, {}, {"1.2.3.4"}},
    };
    for (const auto& c : cases) {
        const InterfaceLists lists = BuildInterfaceLists(IniFile::Parse(c.text));
        EXPECT_EQ(lists.wanIfaces.ToVector(), c.wanIfaces) << c.text;
        EXPECT_EQ(lists.ignoreIfaces.ToVector(), c.ignore) << c.text;
        EXPECT_EQ(lists.wanAddrs.ToVector(), c.wanAddrs) << c.text;
    }
}

namespace {

// dir_ is a reference into temp_. This works because temp_ is declared first and is therefore
// constructed before dir_ and file_ are initialised.
class IniWriterTest : public ::testing::Test {
protected:
    zabrn::test::TempDir temp_{"zabrn_iniwriter"};
    const std::filesystem::path& dir_ = temp_.Path();
    const std::filesystem::path file_ = dir_ / "config.ini";
};

}  // namespace

TEST_F(IniWriterTest, EditsInPlace) {
    struct Case {
        const char* name;
        const char* before;
        std::function<void(IniFileWriter&)> edit;
        const char* after;
    };
    // Each case writes its before text, opens a fresh writer on it, applies the edit and compares
    // the whole file. Comments, line ends and unrelated lines must come through unchanged.
    const std::vector<Case> cases = {
        {"a key is replaced in its line, whatever its case and blanks",
         "; head\n[Daemon]\n Port = 600 \nsave=1\n", [](IniFileWriter& w) { w.WriteString("daemon", "port", "514"); },
         "; head\n[Daemon]\nport=514\nsave=1\n"},
        {"a new key after the section's last line, before blank lines",
         "[daemon]\nport=1\n\n[wan]\n", [](IniFileWriter& w) { w.WriteString("daemon", "save", "5"); },
         "[daemon]\nport=1\nsave=5\n\n[wan]\n"},
        {"a new section at the end, after a last line without its end",
         "[daemon]\nport=1", [](IniFileWriter& w) { w.WriteString("wan", "1.2.3.4", "wan1"); },
         "[daemon]\nport=1\n[wan]\n1.2.3.4=wan1\n"},
        {"the first of two sections, CR LF kept",
         "[a]\r\nx=1\r\n[a]\r\ny=2\r\n", [](IniFileWriter& w) { w.WriteString("a", "y", "3"); },
         "[a]\r\nx=1\r\ny=3\r\n[a]\r\ny=2\r\n"},
        {"a bare line is no key", "[a]\nx\n", [](IniFileWriter& w) { w.WriteString("a", "x", "1"); },
         "[a]\nx\nx=1\n"},
        {"erasing takes each header of the name and its lines up to the next section",
         "top=1\n[sat_ips]\nr=1\n; c\n\n[Wan]\na=b\n[daemon]\nport=1\n[wan]\nc=d\n",
         [](IniFileWriter& w) {
             // An erase removes each header of that name, matched regardless of case, along with
             // every line up to the next header, comments and blank lines included. Erasing a
             // section that is absent changes nothing.
             w.EraseSection("sat_ips");
             w.EraseSection("WAN");
             w.EraseSection("missing");
         },
         "top=1\n[daemon]\nport=1\n"},
        {"a key is matched and written without the blanks around it", "[a]\nr1=1\n",
         [](IniFileWriter& w) {
             // Blanks and tabs around a key are stripped both when matching the existing r1 and
             // when writing the new r2.
             w.WriteString("a", " r1 ", "2");
             w.WriteString("a", "\tr2", "3");
         },
         "[a]\nr1=2\nr2=3\n"},
        {"values are written as they are", "",
         [](IniFileWriter& w) { w.WriteString("daemon", "wanif", "\"my wan\",a"); },
         "[daemon]\nwanif=\"my wan\",a\n"},
        {"a byte-order mark stays at the start; the section behind it is found and erased",
         "\xEF\xBB\xBF[daemon]\r\nport=1\r\n[sat_ips]\r\nr=1\r\n",
         [](IniFileWriter& w) {
             // The new [wan] lines end in CR LF, following the line ends already in the file. The
             // mark stays in front of whichever section is now first.
             w.WriteString("daemon", "port", "2");
             w.EraseSection("daemon");
             w.WriteString("wan", "1.2.3.4", "wan1");
         },
         "\xEF\xBB\xBF[sat_ips]\r\nr=1\r\n[wan]\r\n1.2.3.4=wan1\r\n"},
        {"a file of a byte-order mark only", "\xEF\xBB\xBF",
         [](IniFileWriter& w) { w.WriteString("daemon", "port", "2"); }, "\xEF\xBB\xBF[daemon]\nport=2\n"},
        {"keys that read back as themselves", "",
         [](IniFileWriter& w) {
             // These keys are accepted because, once '=' and the value follow them, the whole line
             // still reads back as a key rather than as a header or a comment.
             w.WriteString("sat_ips", "[d", "10.0.0.1");
             w.WriteString("sat_ips", "a;b]", "10.0.0.2");
         },
         "[sat_ips]\n[d=10.0.0.1\na;b]=10.0.0.2\n"},
    };
    for (const Case& c : cases) {
        // Binary mode writes CR bytes exactly as given, and trunc empties what the previous case
        // left.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << c.before;
        IniFileWriter writer(file_);
        c.edit(writer);
        EXPECT_EQ(zabrn::test::ReadFile(file_), c.after) << c.name;
    }
}

TEST_F(IniWriterTest, PermissionsAndFailures) {
    namespace fs = std::filesystem;
    // Created: for its owner only, whatever the umask lets through.
    const mode_t oldMask = ::umask(022);
    // An umask of 022 would still let group and others read, so an owner-only result shows that
    // the writer itself restricts a newly created file.
    IniFileWriter(file_).WriteString("zabdb", "conn", "DSN=x;PWD=secret");
    ::umask(oldMask);
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Rewritten: its permissions stay.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Rewriting an existing file keeps the group-read bit set above instead of resetting the file
    // to owner-only.
    IniFileWriter(file_).WriteString("zabdb", "conn", "DSN=y");
    EXPECT_EQ(fs::status(file_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const std::string before = zabrn::test::ReadFile(file_);
    const std::string error = "Unable to write to " + file_.string();
    // A line break would add lines of its own; a file nobody may write is read-only.
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { IniFileWriter(file_).WriteString("zabdb", "conn", "x\n[daemon]"); },
             [&] { IniFileWriter(file_).WriteString("zab\rdb", "conn", "x"); },
             [&] {
                 // Dropping owner_write leaves the file read-only, so both this write and the
                 // EraseSection after it must fail.
                 fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read);
                 IniFileWriter(file_).WriteString("zabdb", "conn", "x");
             },
             [&] { IniFileWriter(file_).EraseSection("zabdb"); },
             [&] { IniFileWriter(dir_ / "missing" / "config.ini").WriteString("a", "b", "c"); }}) {
        // Each attempt must throw IniWriteError, and rfind with position 0 checks that its message
        // starts with the prefix. A call that returns normally is reported as a failure.
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const IniWriteError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unable to write to ", 0), 0u) << e.what();
        }
    }
    // None of the five failed calls changed a byte of the file.
    EXPECT_EQ(zabrn::test::ReadFile(file_), before);
}

TEST_F(IniWriterTest, KeysThatWouldReadBackOtherwiseAreRefused) {
    struct Case {
        const char* key;
        const char* value;
        const char* problem;
    };
    // IniKeyProblem judges the key together with its value. For example, "[d" alone is fine, but
    // with the value "x]" the written line "[d=x]" would parse as a header; trimmed blanks such as
    // " [d =x] " do not change that.
    const Case cases[] = {
        {"a=b", "10.0.0.1", "would read back as the key \"a\""},
        {"a =b", "10.0.0.1", "would read back as the key \"a\""},
        {";c", "10.0.0.1", "would read back as a comment"},
        {" \t;c ", "10.0.0.1", "would read back as a comment"},
        {"[d", "x]", "would read back as a section header"},
        {" [d ", "x] ", "would read back as a section header"},
        {"[d", "]", "would read back as a section header"},
        {"   ", "10.0.0.1", "would read back as an empty key"},
        {"two\nlines", "10.0.0.1", "would be split across lines"},
    };
    const std::string before = "[sat_ips]\nr=1\n";
    std::ofstream(file_, std::ios::binary) << before;
    for (const Case& c : cases) {
        // Every problem the check reports also makes the writer throw.
        EXPECT_EQ(IniKeyProblem(c.key, c.value), c.problem) << c.key;
        EXPECT_THROW(IniFileWriter(file_).WriteString("sat_ips", c.key, c.value), IniWriteError) << c.key;
    }
    EXPECT_EQ(zabrn::test::ReadFile(file_), before);
    // Trimmed keys, and keys holding '[', ';' or ']' where they cannot start a header or a
    // comment, raise no problem.
    for (const char* key : {"r1", " r1 ", "[d", "a;b", "d]"}) EXPECT_EQ(IniKeyProblem(key, "10.0.0.1"), "") << key;
}

TEST(IniFile, ValuesThatReadBackWholeAndKeysThatReadAsOne) {
    // A CR or LF anywhere in a value is refused, whereas tabs, vertical tab, form feed and NUL
    // pass.
    for (const char* value : {"a\nb", "a\rb", "\r\n", "x\n"})
        EXPECT_EQ(IniValueProblem(value), "would be split across lines") << value;
    for (const char* value : {"", "a b", "\"a,b\"", "a\tb", "a\x0b\x0c"}) EXPECT_EQ(IniValueProblem(value), "") << value;
    EXPECT_EQ(IniValueProblem(std::string("a\0b", 3)), "");
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // IniSameKey ignores surrounding blanks and ASCII letter case. Inner blanks, leading zeros and
    // differing non-ASCII bytes keep two keys apart.
    const Case cases[] = {{"r1", "R1", true},           {" 1.2.3.4", "1.2.3.4", true}, {"Web_In\t", " wEB_iN", true},
                          {"r1", "r2", false},          {"1.2.3.4", "01.2.3.4", false}, {"r 1", "r1", false},
                          {"\xd0\x96", "\xd0\xb6", false}};
    for (const Case& c : cases) EXPECT_EQ(IniSameKey(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST_F(IniWriterTest, AWriteCutShortLeavesTheFileAsItWas) {
    // The file may not grow, as on a full disk: the longer conn cannot be written, and the
    // file keeps what it held, the keys after it included.
    const std::string before = "[zabdb]\nconn=DSN=zabrn\n[daemon]\nport=514\nsave=1000\n";
    std::ofstream(file_, std::ios::binary) << before;
    std::string error;
    {
        // The process file-size limit is set to the current length, so the longer conn line cannot
        // be written; the ASSERT stops the test if the limit could not be installed.
        const zabrn::test::FileSizeLimit limit(before.size());
        ASSERT_TRUE(limit.Set());
        try {
            // Only the message is kept. If nothing is thrown, error stays empty and the comparison
            // below fails.
            IniFileWriter(file_).WriteString("zabdb", "conn", "DSN=zabrn;UID=zabrn");
        } catch (const IniWriteError& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "Unable to write to " + file_.string());
    EXPECT_EQ(zabrn::test::ReadFile(file_), before);
}

TEST(IniFile, EditorValues) {
    const std::string cyrillic = "\xd0\x96";  // one character, two bytes
    std::string longCyrillic;
    for (int i = 0; i < 2048; ++i) longCyrillic += cyrillic;
    struct Case {
        std::string in;
        std::string out;
    };
    // EditorValue strips one matching pair of single or double quotes around the whole value and
    // leaves unmatched or inner quotes alone. It then cuts the result to 2047 characters, counted
    // as UTF-8 characters, so 2048 two-byte characters give 4094 bytes.
    const Case cases[] = {
        {"\"<6>\"", "<6>"},     {"'x y'", "x y"},  {"\"a'", "\"a'"},    {"\"", "\""},
        {"\"\"", ""},           {"a\"b\"", "a\"b\""}, {std::string(2048, 'a'), std::string(2047, 'a')},
        {longCyrillic, longCyrillic.substr(0, 2 * 2047)},
    };
    for (const Case& c : cases) EXPECT_EQ(EditorValue(c.in), c.out) << c.in.substr(0, 20);
}
