// The installation routines on their own: real sockets, folders, files and programs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "ini.h"
#include "routines.h"
#include "support/files.h"
#include "systemd/unitfiles.h"

namespace zabrn::setup {
namespace {

using namespace std::string_literals;
using test::ReadFile;
using test::TempDir;

// Writes the text in binary mode, so "\r\n" pairs and embedded NUL bytes reach the file unchanged.
// Any old content is replaced. The temporary stream closes at the end of the statement, so the
// file is complete before the next line reads it.
void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Joins the text the given number of times, and gives an empty string when times is zero or
// negative. For example, 30 repeats of a two-byte letter give 60 bytes.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A TCP listener on the address (all addresses unless told), on a port the system picks;
// with address reuse when told, as servers set it.
class Listener {
public:
    // The address is zeroed, so sin_port is 0 and the system picks a free port. getsockname then
    // writes the chosen port back into the same structure. If socket fails, the fd is -1, bind
    // fails on it, and the constructor throws.
    explicit Listener(bool reuse = false, std::uint32_t address = INADDR_ANY) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        // Address reuse only affects the bind that follows, so it has to be set first.
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t size = sizeof a;
        // A backlog of 1 is enough for the single connection the TIME_WAIT test makes.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("cannot listen");
        // sin_port is in network byte order; ntohs turns it into the plain port number that the
        // tests pass on.
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // Copying is deleted because the destructor closes fd_; two copies would close the same
    // descriptor twice.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int Port() const { return port_; }
    int Fd() const { return fd_; }

private:
    // Owned by the listener from construction until the destructor closes it.
    int fd_;
    int port_ = 0;
};

// True when a socket without address reuse can be bound to the port on every address.
bool PlainBindSucceeds(int port) {
    // The address stays zero, which means every local address, and SO_REUSEADDR is not set. A bind
    // here therefore fails while any socket on the port is listening, or is left in TIME_WAIT.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// The inner scope destroys the listener, so its port is released before the free checks.
TEST(IsPortFree, PortHeldByAListenerIsTakenAndAFreeOneStaysFree) {
    int freePort = 0;
    {
        const Listener held;
        // The listener is bound to all addresses, so a probe on the wildcard and a probe on
        // loopback must both see the port taken.
        EXPECT_FALSE(IsPortFree(held.Port(), "0.0.0.0"));
        EXPECT_FALSE(IsPortFree(held.Port(), "127.0.0.1"));
        freePort = held.Port();
    }
    // Released: free now, and the probe itself leaves it free for the next one.
    EXPECT_TRUE(IsPortFree(freePort, "0.0.0.0"));
    // Probing the same port a second time shows that the first probe left no socket bound to it.
    EXPECT_TRUE(IsPortFree(freePort, "0.0.0.0"));
    const Listener other;  // and nothing keeps it from a real listener either
    // Asking about a port a listener holds must not disturb that listener.
    EXPECT_FALSE(IsPortFree(other.Port(), "0.0.0.0"));
}

// A server that stopped a moment ago leaves its closed connections in TIME_WAIT on the
// port; a server setting address reuse (MariaDB, Apache) binds it at once, so it is free.
// A listener keeps it taken all the same, also one that set address reuse itself.
TEST(IsPortFree, ConnectionsInTimeWaitLeaveThePortFreeAListenerDoesNot) {
    // The port is kept outside the block, so it can be probed after the server socket has closed.
    int port = 0;
    {
        // The server sets address reuse and listens on loopback only. After it closes, only the
        // closed connections still tie up the port.
        const Listener server(true, INADDR_LOOPBACK);
        port = server.Port();
        EXPECT_FALSE(IsPortFree(port, "0.0.0.0"));
        EXPECT_FALSE(IsPortFree(port, "127.0.0.1"));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        // A loopback connection to the server, so that accept below gets a real connection to
        // close.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int accepted = ::accept(server.Fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);  // the server's side closes first and stays in TIME_WAIT
        ::usleep(50'000);
        ::close(client);
    }
    // This assertion guards the premise of the test. If no TIME_WAIT connection stayed on the
    // port, the free checks below would prove nothing.
    ASSERT_FALSE(PlainBindSucceeds(port)) << "no connection left in TIME_WAIT";
    EXPECT_TRUE(IsPortFree(port, "0.0.0.0"));
    EXPECT_TRUE(IsPortFree(port, "127.0.0.1"));
    // This listener sets reuse itself and binds every address; IsPortFree must still report its
    // port as taken on both addresses.
    const Listener reusing(true);
    EXPECT_FALSE(IsPortFree(reusing.Port(), "0.0.0.0"));
    EXPECT_FALSE(IsPortFree(reusing.Port(), "127.0.0.1"));
}

TEST(IsPortFree, RefusesWhatIsNoPortOrNoLocalAddress) {
    // Port 0, negative numbers and anything above 65535 are not ports, and are refused without any
    // bind.
    for (const int port : {0, -1, 65536, 70000}) EXPECT_FALSE(IsPortFree(port, "0.0.0.0")) << port;
    // A bind on an address that no local interface holds fails, so the port counts as not free
    // there.
    EXPECT_FALSE(IsPortFree(40000, "192.0.2.1"));  // a documentation address, not ours
    EXPECT_FALSE(IsPortFree(40000, "localhost"));  // not a dotted address
}

// Points the unit folder at a temporary directory through the environment, so that only the files
// written here decide the answers.
TEST(IsServiceNameFree, LooksForTheEscapedUnitWithoutRegardToCase) {
    const TempDir units("zabrn_setup_units");
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", units.Path().c_str(), 1);
    // The file carries the escaped unit name, with the space written as \x20. The case table shows
    // that names differing only in letter case still match it.
    WriteText(units.Path() / "Zabrin\\x20Database.service", "[Service]\n");
    // A drop-in folder is not a unit file, so the name "other" stays free.
    std::filesystem::create_directory(units.Path() / "other.service.d");
    // The limit works out as follows. ".service" takes 8 characters, so 247 letters give 255 and
    // pass, while 248 give 256 and fail. Each two-byte letter is escaped to 8 characters, so 30 of
    // them make 240; adding 7 digits gives 247 plus 8 for the suffix, exactly 255.
    const struct {
        std::string name;
        bool free;
    } cases[] = {
        {"Zabrin Database", false},    {"zabrin database", false}, {"ZABRIN DATABASE", false},
        {"Zabrin Database #1", true},  {"Zabrin", true},           {"Zabrin \"Database", false},
        {"\"", false},                 {"other", true},
        // The unit name may have 255 characters: a Cyrillic letter takes 8 ("\xd0\x90").
        {std::string(247, 'a'), true}, {std::string(248, 'a'), false},
        {Repeat("\xd0\x90", 30) + "1234567", true}, {Repeat("\xd0\x90", 30) + "12345678", false},
        {"Веб-интерфейс журналов Забрина №2", true},
        // What the command line of the installing program cannot carry as the one word it
        // was, or what is no name at all.
        {"Zabrin DB\\", false},       {"Zabrin DB\\\\", false},   {"Zabrin\\DB", true},
        {"Zabrin\\ DB", true},        {"Zabrin\tDB", false},        {"Zabrin\nDB", false},
        {"Zabrin\x7f", false},         {"Zabrin\x01 DB", false},     {"Zabrin\xff", false},
        {"", false},                   {" Zabrin ", true},
    };
    // Every name that passes gets its unit written, and that unit stays for the rest of the loop.
    // So no later case may escape to the same unit name.
    for (const auto& c : cases) {
        EXPECT_EQ(IsServiceNameFree(c.name), c.free) << c.name;
        if (!c.free) continue;
        // A name that passes can be installed: its unit file is written, and then it is taken.
        const std::string unit = systemd::ServiceUnitName(c.name);
        // The unit's length goes into the failure message, so a miss at the 255 boundary shows how
        // long the name came out.
        EXPECT_NO_THROW(systemd::WriteUnitFile(units.Path(), unit, "[Service]\n")) << unit.size() << " " << unit;
        EXPECT_FALSE(IsServiceNameFree(c.name)) << c.name;
    }
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
}

// ListFiles appends the bare names of files, hidden ones included, and skips subfolders. Entries
// already in the list are kept in front.
TEST(ListFiles, FilesOnlyHiddenIncludedAppendedEachTime) {
    const TempDir dir("zabrn_setup_list");
    WriteText(dir.Path() / "base.sql", "x");
    WriteText(dir.Path() / ".hidden", "x");
    WriteText(dir.Path() / "README", "x");
    std::filesystem::create_directory(dir.Path() / "sub");
    std::vector<std::string> list{"kept"};
    // Expected size: "kept" plus the three files makes 4. The folder's listing order is not fixed,
    // so the names are sorted before they are compared.
    ListFiles(dir.Path().string() + "/", list);  // a folder ending in "/" works alike
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.front(), "kept");
    std::vector<std::string> names(list.begin() + 1, list.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "README", "base.sql"}));
    // A second call adds the same three names again without removing duplicates, so 4 + 3 = 7.
    ListFiles(dir.Path().string(), list);
    EXPECT_EQ(list.size(), 7u);
    // A folder that does not exist adds nothing, and no exception escapes the call.
    ListFiles((dir.Path() / "missing").string(), list);
    EXPECT_EQ(list.size(), 7u);
}

// The IPv4 addresses of the interfaces that are up, as the kernel lists them (SIOCGIFCONF).
std::vector<std::string> InterfaceAddresses() {
    std::vector<std::string> addresses;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Room for 64 interfaces; entries beyond that are not reported.
    std::array<ifreq, 64> requests{};
    ifconf list{};
    list.ifc_len = sizeof requests;
    list.ifc_req = requests.data();
    if (::ioctl(fd, SIOCGIFCONF, &list) == 0)
        for (std::size_t i = 0; i < static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq); ++i) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr);
            addresses.emplace_back(::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text));
        }
    ::close(fd);
    return addresses;
}

TEST(AddLocalAddresses, AppendsTheInterfacesAddressesNotYetListed) {
    std::vector<std::string> first;
    // Starting from an empty list shows that the routine itself never adds the same address twice.
    AddLocalAddresses(first);
    for (const std::string& a : first) EXPECT_EQ(std::count(first.begin(), first.end(), a), 1) << a;
    std::vector<std::string> items{"0.0.0.0", "127.0.0.1"};
    // One address the routine would find is listed in advance, unless it is loopback, to check
    // that it is not appended a second time.
    if (!first.empty() && first.back() != "127.0.0.1") items.push_back(first.back());
    AddLocalAddresses(items);
    // The preset wildcard and loopback entries must keep their places at the front.
    EXPECT_EQ(items[0], "0.0.0.0");
    EXPECT_EQ(items[1], "127.0.0.1");
    for (const std::string& a : items) EXPECT_EQ(std::count(items.begin(), items.end(), a), 1) << a;
    for (const std::string& a : first) EXPECT_NE(std::find(items.begin(), items.end(), a), items.end()) << a;
    // Every interface's address is offered, whatever the host name resolves to.
    const std::vector<std::string> interfaces = InterfaceAddresses();
    // The host has at least its loopback interface, so an empty list here means the listing itself
    // failed.
    ASSERT_FALSE(interfaces.empty());
    for (const std::string& a : interfaces) EXPECT_NE(std::find(items.begin(), items.end(), a), items.end()) << a;
}

TEST(CommandLine, QuotingAndSplitting) {
    // Only a space triggers quoting: a tab does not, and quotes already in the text are not
    // escaped. That is why "\"a b\"" simply gets a second pair around it.
    EXPECT_EQ(QuoteIfSpaced("Zabrin Database"), "\"Zabrin Database\"");
    EXPECT_EQ(QuoteIfSpaced("mysql"), "mysql");
    EXPECT_EQ(QuoteIfSpaced(""), "");
    EXPECT_EQ(QuoteIfSpaced("a\tb"), "a\tb");
    EXPECT_EQ(QuoteIfSpaced("\"a b\""), "\"\"a b\"\"");

    // The cases define the splitting rules. Spaces and tabs separate words, and runs of them count
    // once. "" makes an empty word, and "" inside a quoted word gives one literal quote. Quoted
    // parts join the text next to them. Backslashes stay literal except before a quote, and an
    // unclosed quote runs to the end of the line.
    const struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {R"("/opt/my app/bin/x" --install "Zabrin Database")", {"/opt/my app/bin/x", "--install", "Zabrin Database"}},
        {R"("/x"  a	b  )", {"/x", "a", "b"}},
        {R"("/x" "" "a""b" c"d e"f)", {"/x", "", "a\"b", "cd ef"}},
        {R"("/x" a\\b a\"b a\\\"b a\\"b c")", {"/x", R"(a\\b)", R"(a"b)", R"(a\"b)", R"(a\b c)"}},
        {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
        {R"(/bin/x\y a)", {R"(/bin/x\y)", "a"}},
        {R"("/x" "unclosed quote)", {"/x", "unclosed quote"}},
    };
    // The line is shown in the failure message, so a failing case can be found among several
    // similar ones.
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(RunAndWait, RunsInItsOwnFolderWithWholeArguments) {
    // Both folder names and the program's own name contain spaces, so neither the path nor the
    // working folder survives being split at a space.
    const TempDir dir("zabrn_setup_run");
    const std::filesystem::path folder = dir.Path() / "my programs" / "bin dir";
    std::filesystem::create_directories(folder);
    const std::filesystem::path exe = folder / "argv probe";
    // The macro names the built probe program, which is copied so that it runs from the spaced
    // folder.
    std::filesystem::copy_file(ZABRN_ARGV_PROBE, exe);
    const std::string out = (dir.Path() / "argv.out").string();
    ::setenv("ZABRN_PROBE_OUT", out.c_str(), 1);  // the program gets the wizard's environment

    // The folder, then the arguments, then what the program read on its standard input.
    const auto got = [&] {
        // The probe ends every piece with a NUL byte, so splitting at each NUL gives the folder,
        // each argument and finally the input. With no input, that last piece is an empty word.
        std::vector<std::string> words;
        const std::string text = ReadFile(out);
        for (std::size_t from = 0, end; (end = text.find('\0', from)) != std::string::npos; from = end + 1)
            words.push_back(text.substr(from, end - from));
        return words;
    };
    const std::string longStatement = "CREATE USER 'zabrn'@'localhost' IDENTIFIED BY '" + std::string(300, 'p') + "';";
    // The long statement contains spaces, so QuoteIfSpaced wraps it. The last argument uses
    // backslash-escaped quotes, which must come out as a "q" inside one word.
    ASSERT_TRUE(RunAndWait(exe.string(), "-u root -e " + QuoteIfSpaced(longStatement) + " \"a \\\"q\\\" b\"").started);
    // The first word equals the program's folder, which shows the program was started in its own
    // folder.
    EXPECT_EQ(got(), (std::vector<std::string>{folder.string(), "-u", "root", "-e", longStatement, "a \"q\" b", ""}));

    // Input goes to the program's standard input and never onto its command line; a large
    // one is written whole while the program reads it.
    const std::string input = "SET PASSWORD FOR root@localhost = PASSWORD('s3cret');\n" + std::string(200'000, 'x');
    // The probe reads until end of input, so this run only finishes if RunAndWait closes the
    // program's input after writing all of it.
    ASSERT_TRUE(RunAndWait(exe.string(), "-u root", input).started);
    EXPECT_EQ(got(), (std::vector<std::string>{folder.string(), "-u", "root", input}));

    // A path with no file behind it is reported as not started, and the message names the file
    // alone, not its folder.
    const ProgramEnd missing = RunAndWait((folder / "missing").string(), "x");
    EXPECT_FALSE(missing.started);
    EXPECT_TRUE(missing.failure.starts_with("missing could not be started: ")) << missing.failure;
    ::unsetenv("ZABRN_PROBE_OUT");
}

// Only a failed run gets a failure text. It holds the program's error output with blank lines
// dropped and trailing spaces trimmed, then a last line naming the program's file and how it
// ended. A clean exit gives an empty text even when the program wrote error output.
TEST(RunAndWait, TellsHowAFailingProgramEnded) {
    const struct {
        const char* script;
        std::string failure;
    } cases[] = {
        {"echo fine >&2; exit 0", ""},
        {"echo one >&2; echo >&2; echo 'two  ' >&2; exit 3", "one\ntwo\nsh ended with exit status 3"},
        {"exit 1", "sh ended with exit status 1"},
        {"seq 1 25 >&2; exit 2", "6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n23\n24\n25\n"
                                 "sh ended with exit status 2"},
        {"echo dying >&2; kill -9 $$", "dying\nsh was ended by a signal"},
    };
    for (const auto& c : cases) {
        // The script is wrapped in double quotes so that it reaches sh as the single word after
        // -c. None of the scripts contain double quotes.
        const ProgramEnd end = RunAndWait("/bin/sh", "-c \"" + std::string(c.script) + "\"");
        EXPECT_TRUE(end.started) << c.script;
        EXPECT_EQ(end.failure, c.failure) << c.script;
    }
}

class OdbcIniTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ODBCSYSINI", dir_.Path().c_str(), 1);
        WriteText(dir_.Path() / "odbcinst.ini", "[ODBC]\nTrace=No\n\n[MariaDB Unicode]\nDriver=libmaodbc.so\n");
    }
    void TearDown() override { ::unsetenv("ODBCSYSINI"); }
    // The entries of a section of odbc.ini in file order, as "key=value"; "absent" without it.
    std::vector<std::string> Section(const std::string& name) const {
        const IniFile ini = IniFile::Parse(ReadFile(dir_.Path() / "odbc.ini"));
        const IniFile::Section* section = ini.FindSection(name);
        // The "absent" marker lets a test tell a missing section apart from an empty one.
        if (section == nullptr) return {"absent"};
        std::vector<std::string> entries;
        for (const IniFile::Entry& e : section->entries) entries.push_back(e.key + "=" + e.value);
        return entries;
    }
    using Entries = std::vector<std::string>;
    // Created when the fixture is constructed, so each test starts from a new folder holding only
    // what SetUp writes.
    TempDir dir_{"zabrn_setup_odbc"};
};

TEST_F(OdbcIniTest, WritesTheSectionOwnerOnlyAndReplacesItWhole) {
    // The old section has keys (OPTION, an old DATABASE) that the new call does not set, so
    // keeping any of them would show that the section was merged rather than replaced.
    WriteText(dir_.Path() / "odbc.ini",
              "[ODBC Data Sources]\nother=MariaDB Unicode\nzabrn=Old Driver\n\n"
              "[zabrn]\nDriver=Old Driver\nDATABASE=old\nOPTION=3\n\n[other]\nDriver=x\n");
    ::chmod((dir_.Path() / "odbc.ini").c_str(), 0644);
    // Arguments are: data source, server, user, password, database, port. Values containing spaces
    // or semicolons are written as they are. An empty database leaves DATABASE out.
    CreateOdbcDataSource("zabrn", "db host", "zabrn", "se;cret", "", "3307");
    EXPECT_EQ(Section("zabrn"), (Entries{"Driver=MariaDB Unicode", "PORT=3307", "PWD=se;cret", "SERVER=db host", "UID=zabrn",
                                         "CHARSET=utf8mb4"}));
    // The data source's line in the list is updated where it stands; the other entries keep their
    // order.
    EXPECT_EQ(Section("ODBC Data Sources"), (Entries{"other=MariaDB Unicode", "zabrn=MariaDB Unicode"}));
    EXPECT_EQ(Section("other"), (Entries{"Driver=x"}));
    struct stat st {};
    ASSERT_EQ(::stat((dir_.Path() / "odbc.ini").c_str(), &st), 0);
    // The file held a password, so its mode is narrowed from 0644 to owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A database added, then removed again; an empty password is written empty.
    CreateOdbcDataSource("zabrn", "h", "u", "", "zabrn", "");
    EXPECT_EQ(Section("zabrn"), (Entries{"Driver=MariaDB Unicode", "DATABASE=zabrn", "PWD=", "SERVER=h", "UID=u",
                                         "CHARSET=utf8mb4"}));
    CreateOdbcDataSource("zabrn", "h", "u", "p", "", "3306");
    EXPECT_EQ(Section("zabrn"), (Entries{"Driver=MariaDB Unicode", "PORT=3306", "PWD=p", "SERVER=h", "UID=u", "CHARSET=utf8mb4"}));
    EXPECT_EQ(Section("other"), (Entries{"Driver=x"}));
    // A server on this machine, reached through its socket.
    CreateOdbcDataSource("zabrn", "localhost", "u", "p", "db", "3307", "/opt/zabrn/mysql/run/mysqld.sock");
    EXPECT_EQ(Section("zabrn"), (Entries{"Driver=MariaDB Unicode", "DATABASE=db", "PORT=3307", "PWD=p",
                                         "SERVER=localhost", "UID=u", "SOCKET=/opt/zabrn/mysql/run/mysqld.sock",
                                         "CHARSET=utf8mb4"}));
}

TEST_F(OdbcIniTest, StartsAMissingFileOwnerOnlyAndNeedsTheRegisteredDriver) {
    // No odbc.ini exists in this test, so the call creates one, and it is owner-only from the
    // start.
    CreateOdbcDataSource("zabrn", "localhost", "u", "p", "db", "");
    EXPECT_EQ(Section("zabrn"), (Entries{"Driver=MariaDB Unicode", "DATABASE=db", "PWD=p", "SERVER=localhost", "UID=u",
                                         "CHARSET=utf8mb4"}));
    EXPECT_EQ(Section("ODBC Data Sources"), (Entries{"zabrn=MariaDB Unicode"}));
    struct stat st {};
    ASSERT_EQ(::stat((dir_.Path() / "odbc.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Rewriting odbcinst.ini without the expected driver section makes the next call fail.
    WriteText(dir_.Path() / "odbcinst.ini", "[PostgreSQL]\nDriver=psqlodbcw.so\n");
    try {
        CreateOdbcDataSource("zabrn", "h", "u", "p", "", "");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("MariaDB ODBC driver is not registered"), std::string::npos) << e.what();
    }
    // Index 1 follows Driver; the section still holds the database from the first call, so the
    // failed call wrote nothing.
    EXPECT_EQ(Section("zabrn").at(1), "DATABASE=db");  // left as it was
}

// The cases define the script rules. Each line is trimmed and CRs are dropped. Blank lines and
// lines starting with "--" are skipped. Lines are joined by one space, and a statement ends only
// when a line ends in ";". So "SELECT 1; -- trailing" runs on into the next line, and text after
// the last ";" line is dropped.
TEST(ReadSqlScript, StatementsByTheScriptRules) {
    const TempDir dir("zabrn_setup_sql");
    const struct {
        const char* name;
        const char* script;
        std::vector<std::string> statements;
    } cases[] = {
        {"three lines", "CREATE TABLE t (\r\n   id INT\r\n);\r\n", {"CREATE TABLE t ( id INT );"}},
        {"two on a line", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n",
         {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"}},
        {"comments", "-- head\n\n  -- indented\nSELECT 1; -- trailing\nSELECT 2;\n",
         {"SELECT 1; -- trailing SELECT 2;"}},
        {"lone semicolon", "SELECT 1\n;\n;\n", {"SELECT 1 ;", ";"}},
        {"last without ;", "SELECT 1;\nSELECT 2\n", {"SELECT 1;"}},
        {"no newline at end", "\tSELECT 1;  ", {"SELECT 1;"}},
        {"only comments", "-- a\n\n   \n--b\n", {}},
        {"semicolon inside", "SELECT ';' ,\n2;\n", {"SELECT ';' , 2;"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        const auto file = dir.Path() / "script.sql";
        WriteText(file, c.script);
        // The same script file is rewritten for each case, so no earlier content can carry over
        // into the next case.
        EXPECT_EQ(ReadSqlScript(file.string()), c.statements) << c.name;
    }
    try {
        // A missing script raises FileError, and its message begins with "File not found".
        ReadSqlScript((dir.Path() / "missing.sql").string());
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("File not found", 0), 0u) << e.what();
    }
}

// The template is read from appRoot + "default/" under the target's file name, here
// dir/default/my.ini for dir/out/my.ini. Only the lowercase placeholders are replaced. %APP% and
// %other% stay as they are, and CRLF, 0xff and NUL bytes are copied unchanged.
TEST(ApplyConfig, PlaceholdersInOrderAndFileErrors) {
    const TempDir dir("zabrn_setup_apply");
    std::filesystem::create_directories(dir.Path() / "default");
    std::filesystem::create_directories(dir.Path() / "out");
    // The fields are: root (ending in "/"), database, host, password, port, user, web port, web
    // host. The password contains %app%, which stays as it is because %app% has already been
    // replaced by the time the password goes in.
    TemplateValues v{dir.Path().string() + "/", "zdb", "dbhost", "pa%app%ss", "3307", "zuser", "8080", "0.0.0.0"};
    // The literal ends in s, so the embedded NUL byte and "end" become part of the string.
    WriteText(dir.Path() / "default" / "my.ini",
              "root=%app%\r\nagain=%app%mysql/\r\nKEEP=%APP%\r\n%mysql_db%|%mysql_host%|%mysql_pass%|%mysql_port%|"
              "%mysql_user%|%httpd_port%|%httpd_host%|%other%|\xff" "\x00" "end"s);
    const std::string target = (dir.Path() / "out" / "my.ini").string();
    ApplyConfig(v, target);
    EXPECT_EQ(ReadFile(target), "root=" + v.appRoot + "\r\nagain=" + v.appRoot +
                                    "mysql/\r\nKEEP=%APP%\r\nzdb|dbhost|pa%app%ss|3307|zuser|8080|0.0.0.0|%other%|"
                                    "\xff" "\x00" "end"s);

    // A root holding a later placeholder gets it replaced by that later step (not so in a
    // PHP file: see PhpReadsEveryValueBackByteForByte).
    const TempDir odd("zabrn_setup_%mysql_db%");
    std::filesystem::create_directories(odd.Path() / "default");
    WriteText(odd.Path() / "default" / "httpd.conf", "%app%");
    v.appRoot = odd.Path().string() + "/";
    ApplyConfig(v, (odd.Path() / "httpd.conf").string());
    EXPECT_EQ(ReadFile(odd.Path() / "httpd.conf"), dir.Path().parent_path().string() + "/zabrn_setup_zdb_" +
                                                        std::to_string(::getpid()) + "/");

    // An empty template gives an empty file; a failure leaves the target alone.
    v.appRoot = dir.Path().string() + "/";
    // An empty template replaces the old content with nothing.
    WriteText(dir.Path() / "default" / "php.ini", "");
    WriteText(dir.Path() / "out" / "php.ini", "old");
    ApplyConfig(v, (dir.Path() / "out" / "php.ini").string());
    EXPECT_EQ(ReadFile(dir.Path() / "out" / "php.ini"), "");
    // In this table, the first target has no template of its name, and the second lies in a folder
    // that does not exist. Neither call may create the target.
    const struct {
        std::string target;
        const char* reason;
    } failures[] = {
        {(dir.Path() / "out" / "missing.conf").string(), "File not found"},
        {(dir.Path() / "nofolder" / "my.ini").string(), "Invalid filename"},
    };
    for (const auto& f : failures) {
        try {
            ApplyConfig(v, f.target);
            ADD_FAILURE() << "no error for " << f.target;
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(f.reason, 0), 0u) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(f.target));
    }

    // A file with a password is closed before it is written, also when it was open to all.
    const struct {
        FileAccess access;
        unsigned mode;
    } accesses[] = {{{0600, -1}, 0600}, {{0640, static_cast<long>(::getgid())}, 0640}, {{}, 0644}};
    for (const auto& a : accesses) {
        ::chmod(target.c_str(), 0666);
        ApplyConfig(v, target, a.access);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, a.mode);
        EXPECT_EQ(st.st_gid, ::getgid());
    }
    EXPECT_EQ(ReadFile(target).substr(0, 5), "root=");

    // A root with no default folder makes even the template lookup fail, so the existing target
    // keeps its text.
    v.appRoot = (dir.Path() / "noroot").string() + "/";
    WriteText(target, "kept");
    EXPECT_THROW(ApplyConfig(v, target), FileError);
    EXPECT_EQ(ReadFile(target), "kept");
}

// Hexadecimal digits of each byte, as PHP's bin2hex gives them.
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out.append({kDigits[c >> 4], kDigits[c & 15]});
    return out;
}

// The web interface's settings file rendered from the real template, read by PHP itself.
TEST(ApplyConfig, PhpReadsEveryValueBackByteForByte) {
    // Values that would end a PHP string early, or run as PHP, if they were pasted in as
    // they are; a root folder that holds quotes, a backslash and a placeholder.
    const TempDir dir("zabrn_php_it's_%mysql_pass%_\\");
    // The real template is copied from the source tree, because this test checks the file that is
    // actually shipped.
    std::filesystem::create_directories(dir.Path() / "default");
    std::filesystem::copy_file(std::filesystem::path(ZABRN_SOURCE_DIR) / "default" / "config.php",
                               dir.Path() / "default" / "config.php");
    const std::vector<std::string> values = {
        "it's",
        "back\\slash\\",
        "\\'",
        "$x {$y} ${z} \\$",
        "\"double\" `back`",
        "ZABRN_VALUE",
        "x\nZABRN_VALUE;\necho 'ran';//",
        "'; echo 'ran'; //",
        "?> ran <?php echo 'ran';",
        "%mysql_user%",
        "%app%%%mysql_db%",
        "'.'%'.'",
        "<<<'EOT'",
        " blanks at both ends ",
        "tab\tcr\r\nlf\n",
        "пароль ü",
        "",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // Every value is built from the same text, so each case tests one troublesome text in
        // every field at once.
        const TemplateValues v{dir.Path().string() + "/", value + "db", value + "host", value,
                               value + "port", value + "user", "80", "0.0.0.0"};
        const std::string file = (dir.Path() / "config.php").string();
        ApplyConfig(v, file);
        QProcess php;
        // PHP loads the rendered file, then prints each variable in hex on its own line. This lets
        // the output be compared byte for byte, including NUL, CR and non-ASCII bytes.
        php.start(ZABRN_PHP, {"-r",
                              "require $argv[1]; foreach ([$db_host, $db_port, $db_user, $db_pass, $db_name, "
                              "$db_socket] as $v) echo bin2hex($v), \"\\n\";",
                              QString::fromStdString(file)});
        // waitForFinished returns false after 60 seconds, or at once when the program cannot
        // start.
        ASSERT_TRUE(php.waitForFinished(60'000)) << "php (php-cli) did not run: " << ZABRN_PHP;
        EXPECT_EQ(php.readAllStandardOutput().toStdString(),
                  Hex(v.dbHost) + "\n" + Hex(v.dbPort) + "\n" + Hex(v.dbUser) + "\n" + Hex(v.dbPass) + "\n" +
                      Hex(v.dbName) + "\n" + Hex(v.appRoot + "mysql/run/mysqld.sock") + "\n");
        // Empty error output and exit code 0 show that the file parsed, and that no value ran as
        // code or raised a warning.
        EXPECT_EQ(php.readAllStandardError().toStdString(), "");
        EXPECT_EQ(php.exitCode(), 0);
    }
}

TEST(Statements, NamesAndValuesCannotChangeAStatement) {
    EXPECT_EQ(SqlName("zabrn"), "`zabrn`");
    // Each backtick is doubled and the whole is wrapped: a, `→``, b, ``→````, giving `a``b`````.
    EXPECT_EQ(SqlName("a`b``"), "`a``b`````");
    EXPECT_EQ(SqlString("it's"), "'it''s'");
    // Backslashes are doubled as well as quotes, so \' becomes \\'' and the quote cannot end the
    // string early.
    EXPECT_EQ(SqlString("a\\'; DROP DATABASE x; --"), "'a\\\\''; DROP DATABASE x; --'");
    // Arguments are: user, password, database, root password. Every name and value goes through
    // the same escaping.
    EXPECT_EQ(SecurityStatements("o'user", "p'w\\", "d`b", "r'oot"),
              (std::vector<std::string>{
                  "CREATE USER 'o''user'@'localhost' IDENTIFIED BY 'p''w\\\\';",
                  "GRANT USAGE ON * . * TO 'o''user'@'localhost' IDENTIFIED BY 'p''w\\\\' WITH MAX_QUERIES_PER_HOUR 0 "
                  "MAX_CONNECTIONS_PER_HOUR 0 MAX_UPDATES_PER_HOUR 0 MAX_USER_CONNECTIONS 0 ;",
                  "GRANT ALL PRIVILEGES ON `d``b` . * TO 'o''user'@'localhost';",
                  "SET PASSWORD FOR root@localhost = PASSWORD('r''oot');",
              }));
    // The grant's database is a pattern: its "_", "%" and backslashes are escaped to stand for themselves.
    EXPECT_EQ(SecurityStatements("u", "p", "a_b%c\\d`", "r")[2],
              "GRANT ALL PRIVILEGES ON `a\\_b\\%c\\\\d``` . * TO 'u'@'localhost';");
}

// A service manager that only reads its units again, or refuses to.
class ReloadingManager : public systemd::ServiceManager {
public:
    explicit ReloadingManager(int& reloads, bool refuse) : reloads_(reloads), refuse_(refuse) {}
    void Reload() override {
        if (refuse_) throw std::runtime_error("Access denied");
        ++reloads_;
    }
    void EnableUnitFiles(const std::vector<std::string>&) override { Unexpected(); }
    void DisableUnitFiles(const std::vector<std::string>&) override { Unexpected(); }
    // Unexpected never returns, so the methods that have a result need no return statement.
    std::string LoadUnit(const std::string&) override { Unexpected(); }
    void StartUnit(const std::string&) override { Unexpected(); }
    void StopUnit(const std::string&) override { Unexpected(); }
    systemd::UnitStatus QueryUnit(const std::string&) override { Unexpected(); }

private:
    [[noreturn]] static void Unexpected() { throw std::logic_error("not expected"); }
    // The counter belongs to the test and must outlive every manager made from it.
    int& reloads_;
    bool refuse_;
};

TEST(AddServiceDependency, WritesTheDropInWholeAndReloads) {
    const TempDir units("zabrn_setup_units");
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", units.Path().c_str(), 1);
    int reloads = 0;
    // manager(refuse) gives a factory. Each manager it makes counts into the same reloads
    // variable, and refuses when asked to.
    const auto manager = [&](bool refuse) {
        return [&reloads, refuse] { return std::make_unique<ReloadingManager>(reloads, refuse); };
    };
    // The drop-in has a fixed file name, so a later call overwrites it instead of adding a second
    // file.
    const std::filesystem::path dropIn = units.Path() / "zabrn.service.d" / "database.conf";
    AddServiceDependency("zabrn", "Zabrin Database", manager(false));
    std::string text = ReadFile(dropIn);
    // The dependency's unit name is escaped, with the space as \x20, and is written both as After=
    // and as Requires=.
    EXPECT_NE(text.find("\n[Unit]\nAfter=Zabrin\\x20Database.service\nRequires=Zabrin\\x20Database.service\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(reloads, 1);
    // Another database service replaces the first.
    AddServiceDependency("zabrn", "db #2", manager(false));
    text = ReadFile(dropIn);
    EXPECT_EQ(text.find("Zabrin"), std::string::npos) << text;
    // "#" is escaped as \x23 in the unit name.
    EXPECT_NE(text.find("\nRequires=db\\x20\\x232.service\n"), std::string::npos) << text;
    // Exactly one file in the drop-in folder shows that the second call replaced the first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dropIn.parent_path()), {}), 1);
    // When the reload is refused, its error reaches the caller.
    EXPECT_THROW(AddServiceDependency("zabrn", "db", manager(true)), std::runtime_error);
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
}

TEST(IfThenVariant, ChoosesByTheFlag) {
    // Giving std::string explicitly makes the result a string, so EXPECT_EQ compares text rather
    // than pointers.
    EXPECT_EQ(IfThenVariant<std::string>(true, "built-in", "external"), "built-in");
    EXPECT_EQ(IfThenVariant(false, 2, 4), 4);
}

}  // namespace
}  // namespace zabrn::setup

// The application object exists before any test runs and lasts for the whole run.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the process routines run inside the wizard's application
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
