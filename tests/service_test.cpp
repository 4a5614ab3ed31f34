// The headless collector as a program: its own config.ini beside it, real datagrams in,
// SIGTERM out, and the rows it had gathered in the database afterwards; its -install and
// -uninstall runs against systemd's manager faked on a private D-Bus bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "spool.h"
#include "systemd/servicecontrol.h"
#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test_mariadb.h"

namespace fs = std::filesystem;
using zabrn::test::FreeUdpPort;
using zabrn::test::MariaDbTest;
using zabrn::test::ReadFile;
using zabrn::test::SendUdp;
using zabrn::test::TempDir;

namespace {

// Waits at most the bound for the program to end: its exit status, or -1 when it did not
// exit normally or was still running (it is killed then).
int WaitForExit(pid_t pid, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (ended != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The program copied into a folder of its own, with its unit folder beside it; started from
// another folder, so it must find its files beside itself.
class ProgramDir {
public:
    explicit ProgramDir(const std::string& config) {
        fs::create_directories(dir_ / "units");
        fs::copy_file(ZABRNSVC_PATH, dir_ / "zabrnsvc");
        std::ofstream(dir_ / "config.ini") << config;
        ::setenv("ZABRN_SYSTEMD_UNIT_DIR", (dir_ / "units").c_str(), 1);
    }
    ~ProgramDir() { ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR"); }

    pid_t Start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{(dir_ / "zabrnsvc").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        fs::remove(dir_ / "out");
        fs::remove(dir_ / "err");
        return zabrn::test::Spawn(argv, (dir_ / "out").string(), (dir_ / "err").string());
    }
    // Runs the program to its end; its exit status, or -1 when it did not exit normally.
    // A run that has not ended after a minute is killed: a collector that should have ended
    // would otherwise hold the test until its timeout.
    int Run(const std::vector<std::string>& args) { return WaitForExit(Start(args), std::chrono::minutes(1)); }

    const fs::path& Path() const { return dir_; }
    std::string Out() const { return ReadFile(dir_ / "out"); }
    std::string Err() const { return ReadFile(dir_ / "err"); }
    fs::path Unit() const { return dir_ / "units" / "zabrn.service"; }

private:
    TempDir temp_{"zabrn_svc"};
    const fs::path& dir_ = temp_.Path();
};

// Sends a record that counts nothing until the program shows it is listening: its
// error.log gets the record's line.
bool WaitUntilListening(const ProgramDir& program, int port) {
    const std::string zero = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan "
                             "connsrcip=10.0.0.5 conndestip=8.8.4.4 origsent=0 termsent=0";
    const fs::path errorLog = program.Path() / "error.log";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(errorLog) && std::chrono::steady_clock::now() < end) {
        SendUdp(port, zero);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(errorLog);
}

}  // namespace

// Without a switch, and with an argument that only looks like one, the program is the
// service: it collects until SIGTERM, then writes what it had gathered.
class ServiceProgramTest : public MariaDbTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ServiceProgramTest, SigtermWritesPendingRows) {
    const int port = FreeUdpPort();
    // save=0: nothing is written until the program stops.
    std::ostringstream config;
    config << "[daemon]\nfilter=6\nport=" << port << "\nsave=0\n[zabdb]\nconn=" << Db().AdoConnectionString() << "\n";
    ProgramDir program(config.str());
    const pid_t pid = program.Start(GetParam());

    const std::string rec = "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan connsrcip=10.0.0.5 "
                            "conndestip=8.8.4.4 origsent=10 termsent=20";
    ASSERT_TRUE(WaitUntilListening(program, port)) << program.Err();
    for (int i = 0; i < 5; ++i) SendUdp(port, rec);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Db().Query("SELECT transmitted, received FROM `filter`"),
              (std::vector<std::vector<std::string>>{{"50", "100"}}));
    EXPECT_EQ(program.Out(), "");
    // One line when it has started, one when it stops.
    EXPECT_EQ(program.Err(), "zabrnsvc: Started: listening on UDP port " + std::to_string(port) +
                                 "; no capture file (no folder " + (program.Path() / "syslog").string() +
                                 "); database reached; priority texts filter=\"6\" drop=\"\" http=\"\"\n"
                                 "zabrnsvc: Stopped by SIGTERM.\n");
    EXPECT_TRUE(fs::is_empty(program.Path() / "units"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ServiceProgramTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"/install:x"},
                                           std::vector<std::string>{"-silent"}));

// A collector that cannot collect ends with a failure status after its message, so that
// systemd shows the unit failed.
class ServiceStartUpTest : public MariaDbTest {};

TEST_F(ServiceStartUpTest, AFailedStepEndsTheRunWithAFailure) {
    const int port = FreeUdpPort();
    const std::string conn = "\n[zabdb]\nconn=" + Db().AdoConnectionString() + "\n";
    const std::string daemon = "[daemon]\nfilter=6\nport=" + std::to_string(port) + "\n";
    struct Case {
        std::string name, config, message;
        bool captureLocked = false;  // another program writes the capture file
    };
    const std::string freePort = "[daemon]\nfilter=6\nport=" + std::to_string(FreeUdpPort()) + "\n";
    const std::vector<Case> cases = {
        {"port taken", daemon + conn, "zabrnsvc: Could not bind socket. Address and port are already in use.\n"},
        {"empty conn", daemon, "zabrnsvc: No database connection string: set conn in section zabdb of "},
        {"unreadable config.ini", "", "zabrnsvc: Cannot read file "},
        {"capture file locked", freePort + conn, "zabrnsvc: Cannot create file ", true},
    };
    // The port is taken by another program for every case; only the first reaches it.
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir program(c.config);
        if (c.config.empty()) {
            fs::remove(program.Path() / "config.ini");
            fs::create_directory(program.Path() / "config.ini");
        }
        // The capture files of every second in which the run can start, locked as their
        // writer locks them.
        std::vector<int> locked;
        if (c.captureLocked) {
            fs::create_directory(program.Path() / "syslog");
            const std::time_t now = std::time(nullptr);
            for (std::time_t t = now; t < now + 30; ++t) {
                std::tm tm{};
                localtime_r(&t, &tm);
                char name[64];
                std::strftime(name, sizeof name, "syslog-%Y-%m-%d-%H-%M-%S.txt", &tm);
                const int fd = ::open((program.Path() / "syslog" / name).c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, "other\r\n", 7), 7);
                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                locked.push_back(fd);
            }
        }
        EXPECT_EQ(program.Run({}), 1);
        const std::string err = program.Err();
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        if (c.captureLocked) {
            EXPECT_NE(err.find("another program is writing it"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("Started"), std::string::npos) << err;
        EXPECT_EQ(program.Out(), "");
        for (const int fd : locked) {
            EXPECT_EQ(::lseek(fd, 0, SEEK_END), 7);  // left as it was
            ::close(fd);
        }
    }
    ::close(other);
}

TEST(ServiceStartUp, WithoutDatabaseOrPriorityTextsItRunsAndSaysSo) {
    // The database is away (it may come later): the collector runs, and its start-up line
    // says so, and what it read of the priority texts.
    struct Case {
        std::string name, daemon, texts;
        bool warning;
    };
    const std::vector<Case> cases = {
        {"no priority text is set", "[daemon]\nport=0\nsave=0\n", "filter=\"\" drop=\"\" http=\"\"", true},
        {"a byte-order mark before the first section", "\xEF\xBB\xBF[daemon]\nport=0\nsave=0\nfilter=6\ndrop=4\nhttp=5\n",
         "filter=\"6\" drop=\"4\" http=\"5\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramDir program(c.daemon + "[zabdb]\nconn=DSN=zabrn_no_such_source\n");
        fs::create_directory(program.Path() / "syslog");
        const pid_t pid = program.Start({});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (program.Err().find("Started") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::kill(pid, SIGINT), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string err = program.Err();
        const std::string started = "\nzabrnsvc: Started: no listener (port 0); capture file " +
                                    (program.Path() / "syslog" / "syslog-").string();
        EXPECT_NE(err.find(started), std::string::npos) << err;
        const std::string warning = "; warning: no priority text is set (filter, drop, http in section daemon of " +
                                    (program.Path() / "config.ini").string() + "), so every record is ignored";
        EXPECT_NE(err.find(".txt; database not reached yet (rows wait in memory until it is); priority texts " + c.texts +
                           (c.warning ? warning : "") + "\nzabrnsvc: Stopped by SIGINT.\n"),
                  std::string::npos)
            << err;
    }
}

// Under systemd, standard error is a stream into the journal, which JOURNAL_STREAM names by
// device and inode: a line then goes only to syslog, not twice into the journal. A
// JOURNAL_STREAM that names another file (inherited from a shell) changes nothing.
TEST(ServiceStartUp, AJournalStreamOnStandardErrorGetsNoSecondCopy) {
    for (const bool journal : {true, false}) {
        ProgramDir program("[daemon]\nport=0\n[zabdb]\nconn=\n");
        const fs::path err = program.Path() / "err";
        const fs::path other = program.Path() / "other";
        std::ofstream(err).flush();
        std::ofstream(other).flush();
        struct stat st {};
        ASSERT_EQ(::stat((journal ? err : other).c_str(), &st), 0);
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        const pid_t pid = zabrn::test::Spawn({(program.Path() / "zabrnsvc").string()},
                                             (program.Path() / "out").string(), err.string());
        ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(WaitForExit(pid, std::chrono::minutes(1)), 1);
        const bool told = ReadFile(err).find("No database connection string") != std::string::npos;
        EXPECT_EQ(told, !journal) << ReadFile(err);
    }
}

// Stopped while the database is away, the collector keeps what it gathered in its spool and
// writes it after the next start; killed while it writes spooled rows, it loses none.
class SpoolProgramTest : public MariaDbTest {
protected:
    static std::string Config(int port, int save) {
        std::ostringstream config;
        config << "[daemon]\nfilter=6\nport=" << port << "\nsave=" << save << "\n[zabdb]\nconn="
               << Db().AdoConnectionString() << "\n";
        return config.str();
    }
    static bool PollUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    static std::string Sums() {
        const auto r = Db().Query("SELECT COUNT(*), SUM(transmitted), SUM(received) FROM `filter`");
        return r.at(0).at(0) + " " + r.at(0).at(1) + " " + r.at(0).at(2);
    }
    static std::size_t SpoolFiles(const fs::path& dir) {
        std::size_t n = 0;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".zsp";
        return n;
    }
    // A failing save tick moves the rows of finished minutes to the spool at once; the stop
    // spools the rest and says so. For the stop to find rows of its own, the outage, its
    // records and the stop fall into one minute: when the minute has less than the room
    // left, this waits for the next.
    static void WaitForRoomInTheMinute(std::time_t room) {
        while (60 - std::time(nullptr) % 60 < room) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    static void Send(int port, int count) {
        for (int i = 0; i < count; ++i) {
            SendUdp(port, "<6>2009-03-01 10:15:07 fw1 CONN: event=conn_close connrecvif=lan connsrcip=10.0.0.5 "
                          "conndestip=8.8.4.4 origsent=10 termsent=20 srcusername=u" + std::to_string(i % 20));
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(SpoolProgramTest, StopDuringAnOutageLosesNothing) {
    for (const zabrn::test::Outage& outage : zabrn::test::kOutages) {
        SCOPED_TRACE(outage.name);
        Db().ResetSchema();
        const int port = FreeUdpPort();
        ProgramDir program(Config(port, 200));
        pid_t pid = program.Start({});
        ASSERT_TRUE(WaitUntilListening(program, port)) << program.Err();
        Send(port, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        WaitForRoomInTheMinute(10);
        (Db().*outage.begin)();
        Send(port, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        const auto stop = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        // Within systemd's stop timeout, which kills what is still running.
        EXPECT_EQ(WaitForExit(pid, std::chrono::seconds(90)), 0) << program.Err();
        std::printf("[ figure ] %s: the stop took %.1f s\n", outage.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count());
        EXPECT_NE(program.Err().find("could not be written to the database and are kept in the spool"),
                  std::string::npos)
            << program.Err();
        EXPECT_GT(SpoolFiles(program.Path() / "spool"), 0u);

        Db().Recover();
        pid = program.Start({});
        EXPECT_TRUE(PollUntil([&] { return Sums().ends_with(" 4000 8000"); })) << Sums() << program.Err();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_EQ(WaitForExit(pid, std::chrono::seconds(90)), 0);
        EXPECT_EQ(SpoolFiles(program.Path() / "spool"), 0u);
        EXPECT_TRUE(Sums().ends_with(" 4000 8000")) << Sums();
    }
}

TEST_F(SpoolProgramTest, KilledWhileWritingSpooledRowsLosesNone) {
    ProgramDir program(Config(0, 100));
    constexpr std::uint32_t kRows = 60000;
    std::vector<zabrn::TFilterRec> rows;
    for (std::uint32_t i = 0; i < kRows; ++i) rows.push_back({i, 1, "2026-12-12 22:10", 1, 2, 7, "wan1", 80, ""});
    zabrn::Spool(program.Path() / "spool").Store(rows, {});
    const std::size_t files = SpoolFiles(program.Path() / "spool");

    pid_t pid = program.Start({});
    ASSERT_TRUE(PollUntil([&] { return SpoolFiles(program.Path() / "spool") < files; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::waitpid(pid, nullptr, 0);
    EXPECT_GT(SpoolFiles(program.Path() / "spool"), 0u) << "killed before the spool was written";

    pid = program.Start({});
    EXPECT_TRUE(PollUntil([&] { return SpoolFiles(program.Path() / "spool") == 0; })) << program.Err();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(pid, std::chrono::seconds(90)), 0);
    EXPECT_EQ(Sums(), "60000 60000 120000");
}

// The registration runs start the engine too: without a database its failure is told, and
// the run goes on.
constexpr const char* kNoDatabase = "[daemon]\nport=0\n";

TEST(ServiceRegistration, InstallAndUninstallThroughSystemdsManager) {
    zabrn::test::FakeSystemd systemd;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemd.Address().c_str(), 1);
    ProgramDir program(kNoDatabase);

    ASSERT_EQ(program.Run({"/INSTALL"}), 0) << program.Err();
    EXPECT_EQ(program.Out(), "Service installed successfully\n");
    EXPECT_NE(program.Err().find("zabrnsvc: "), std::string::npos) << "the engine's start-up failure";
    const std::string unit = ReadFile(program.Unit());
    EXPECT_NE(unit.find("\nExecStart=" + (program.Path() / "zabrnsvc").string() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDescription=Zabrin Service\n"), std::string::npos) << unit;
    EXPECT_EQ(systemd.Calls(),
              (std::vector<std::string>{"Reload", "EnableUnitFiles zabrn.service runtime=false force=false"}));

    ASSERT_EQ(program.Run({"-uninstall", "-SILENT"}), 0) << program.Err();
    EXPECT_EQ(program.Out(), "");
    EXPECT_FALSE(fs::exists(program.Unit()));
    EXPECT_EQ(systemd.Calls(),
              (std::vector<std::string>{"Reload", "EnableUnitFiles zabrn.service runtime=false force=false",
                                        "DisableUnitFiles zabrn.service runtime=false", "Reload"}));

    systemd.Fail("Reload", "Access denied");
    ASSERT_EQ(program.Run({"-install", "-silent"}), 1);
    EXPECT_TRUE(fs::is_empty(program.Path() / "units"));
    EXPECT_NE(program.Err().find("\nService \"Zabrin Service\" could not be installed: \"Access denied\"\n"),
              std::string::npos)
        << program.Err();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(ServiceRegistration, TheUnitRunsOnceTheCollectorCollects) {
    // The unit is of Type=notify: the collector tells systemd once its start-up steps are
    // done, so a collector that ends in them (no connection string, say) fails its start
    // instead of running for a moment. A database that is merely away is no such failure.
    struct Case {
        const char* name;
        std::string config;
        bool runs;
        const char* state;
    };
    const Case cases[] = {
        {"database away", "[daemon]\nport=0\n[zabdb]\nconn=DSN=zabrn_no_such_source\n", true, "active"},
        {"no connection string", kNoDatabase, false, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zabrn::test::FakeSystemd systemd;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemd.Address().c_str(), 1);
        ProgramDir program(c.config);
        ASSERT_EQ(program.Run({"-install", "-silent"}), 0) << program.Err();
        systemd.RunUnitFiles((program.Path() / "units").string());
        EXPECT_EQ(zabrn::systemd::StartServiceAndWait("", "zabrn"), c.runs) << systemd.Journal("zabrn.service");
        EXPECT_EQ(systemd.ActiveState("zabrn.service"), c.state) << systemd.Journal("zabrn.service");
        if (c.runs) {
            EXPECT_TRUE(zabrn::systemd::StopServiceAndWait("", "zabrn"));
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

TEST(ServiceRegistration, WithoutTheBusNothingIsTouched) {
    ProgramDir program(kNoDatabase);
    const std::string bus = (program.Path() / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    for (const auto& [arg, action] : std::vector<std::pair<std::string, std::string>>{
             {"-install", "installed"}, {"-uninstall", "uninstalled"}}) {
        ASSERT_EQ(program.Run({arg}), 1) << arg;
        const std::string err = program.Err();
        const std::string message = "\nService \"Zabrin Service\" could not be " + action + ": \"";
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_NE(err.find(bus, err.find(message)), std::string::npos) << "the bus error is named: " << err;
        EXPECT_EQ(program.Out(), "");
        EXPECT_TRUE(fs::is_empty(program.Path() / "units"));
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
