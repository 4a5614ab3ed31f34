// The systemd layer: unit names and command words as systemd reads them, unit files written
// whole, and the D-Bus backend against a manager on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "support/eventloop.h"
#include "support/fake_systemd.h"
#include "support/files.h"
#include "support/loopback.h"
#include "systemd/servicecontrol.h"
#include "systemd/servicemanager.h"
#include "systemd/servicestopthread.h"
#include "systemd/unitfiles.h"

namespace fs = std::filesystem;
using namespace zabrn::systemd;
using zabrn::test::ReadFile;

namespace {

// One case of input text and its expected output, used both for unit-name escaping and for
// ExecStart= words.
struct Escape {
    std::string in;
    std::string out;
};

// dir_ is a reference into temp_, so temp_ must stay declared first: members are initialised in
// declaration order, and dir_ would otherwise bind to an unconstructed object.
class UnitFileTest : public ::testing::Test {
protected:
    zabrn::test::TempDir temp_{"zabrn_units"};
    const fs::path& dir_ = temp_.Path();
};

}  // namespace

// Traced from the cases: '/' becomes '-', a literal '-' becomes \x2d, a leading '.' is escaped but
// an inner one is not, and each byte of a UTF-8 character is escaped on its own as \xNN; the empty
// name stays empty.
TEST(UnitNames, EscapeLikeSystemdEscape) {
    const std::vector<Escape> cases = {
        {"zabrn", "zabrn"},
        {"Zabrin Service", "Zabrin\\x20Service"},
        {"a/b-c", "a-b\\x2dc"},
        {".hidden", "\\x2ehidden"},
        {"a.b", "a.b"},
        {"x\\y", "x\\x5cy"},
        {"Z\xc3\xa4" "brin", "Z\\xc3\\xa4brin"},
        {"a:b_c.d", "a:b_c.d"},
        {"", ""},
    };
    for (const Escape& c : cases) EXPECT_EQ(EscapeUnitName(c.in), c.out) << c.in;
}

// A path with a space is wrapped in double quotes, '%' is doubled so systemd's specifier expansion
// gives it back, and '$' and UTF-8 bytes pass through unchanged.
TEST(UnitFileWords, ProgramPathsAreTakenLiterally) {
    const std::vector<Escape> cases = {
        {"/opt/zabrn/zabrnsvc", "/opt/zabrn/zabrnsvc"},
        {"/opt/my zabrn/zabrnsvc", "\"/opt/my zabrn/zabrnsvc\""},
        {"/opt/100%/zabrnsvc", "/opt/100%%/zabrnsvc"},
        {"/opt/$HOME/zabrnsvc", "/opt/$HOME/zabrnsvc"},
        {"/opt/Z\xc3\xa4" "brin/zabrnsvc", "/opt/Z\xc3\xa4" "brin/zabrnsvc"},
    };
    for (const Escape& c : cases) EXPECT_EQ(ExecPath(c.in), c.out) << c.in;
    // Quotes, backslashes, tabs and newlines cannot be written as a literal word here, so each is
    // rejected with std::invalid_argument rather than escaped.
    for (const std::string bad : {"/opt/it's/zabrnsvc", "/opt/\"q\"/zabrnsvc", "/opt/a\\b/zabrnsvc", "/opt/a\tb",
                                  "/opt/a\nb"})
        EXPECT_THROW(ExecPath(bad), std::invalid_argument) << bad;
}

// With the variable unset the default folder is returned; when it is set, its value wins. The
// variable is unset at the end so later tests see the default.
TEST(UnitFolderTest, EnvironmentOverridesTheSystemFolder) {
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
    EXPECT_EQ(UnitFolder(), fs::path("/etc/systemd/system"));
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(UnitFolder(), fs::path("/tmp/elsewhere"));
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
}

TEST_F(UnitFileTest, WrittenWholeReadableByAllAndReplaced) {
    // A umask of 077 would make a plainly created file owner-only, so the 0644 checked below shows
    // WriteUnitFile sets the mode itself. The mask is put back right after the writes.
    const mode_t oldMask = ::umask(077);
    WriteUnitFile(dir_, "x.service", "first\n");
    WriteUnitFile(dir_, "x.service", "second\n");
    ::umask(oldMask);
    EXPECT_EQ(ReadFile(dir_ / "x.service"), "second\n");
    EXPECT_EQ(fs::status(dir_ / "x.service").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // No temp file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // RemoveUnitFile deletes the file that the two writes left behind.
    RemoveUnitFile(dir_, "x.service");
    EXPECT_FALSE(fs::exists(dir_ / "x.service"));
}

// Creating inside a regular file fails with ENOTDIR, and removing a missing unit file fails with
// ENOENT rather than being ignored; both errno values must reach the std::system_error.
TEST_F(UnitFileTest, FailuresCarryTheSystemError) {
    // A folder that is a file: nothing can be created in it.
    std::ofstream(dir_ / "file") << "x";
    try {
        WriteUnitFile(dir_ / "file", "x.service", "text");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
    }
    try {
        RemoveUnitFile(dir_, "missing.service");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // Only "file" remains, so the failed write left no temp file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The fake records each call as text: EnableUnitFiles is sent with runtime=false and force=false,
// DisableUnitFiles with runtime=false, and unit lists are joined by commas.
TEST(BusServiceManager, CallsReachTheManagerWithTheirArguments) {
    zabrn::test::FakeSystemd systemd;
    const auto manager = ConnectServiceManager(systemd.Address());
    manager->Reload();
    manager->EnableUnitFiles({"zabrn.service"});
    manager->DisableUnitFiles({"a.service", "b.service"});
    EXPECT_EQ(systemd.Calls(), (std::vector<std::string>{"Reload",
                                                         "EnableUnitFiles zabrn.service runtime=false force=false",
                                                         "DisableUnitFiles a.service,b.service runtime=false"}));
}

// Fail makes the named method answer with an error, and its text must come back unchanged as
// what() of the thrown std::runtime_error.
TEST(BusServiceManager, TheManagersErrorTextIsThrown) {
    zabrn::test::FakeSystemd systemd;
    systemd.Fail("EnableUnitFiles", "Unit file zabrn.service does not exist.");
    systemd.Fail("Reload", "Access denied");
    const auto manager = ConnectServiceManager(systemd.Address());
    // Both calls run on one manager, so the first error reply must not spoil the connection for
    // the second call.
    for (const auto& [call, text] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { manager->EnableUnitFiles({"zabrn.service"}); }, "Unit file zabrn.service does not exist."},
             {[&] { manager->Reload(); }, "Access denied"}}) {
        try {
            call();
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text.c_str());
        }
    }
}

// A second manager is made and destroyed while the outer one lives; the outer Reload still
// arriving shows destroying one does not close the other's connection.
TEST(BusServiceManager, ManagersOpenAtOnceKeepTheirOwnConnection) {
    zabrn::test::FakeSystemd systemd;
    const auto outer = ConnectServiceManager(systemd.Address());
    ConnectServiceManager(systemd.Address())->Reload();
    outer->Reload();
    EXPECT_EQ(systemd.Calls(), (std::vector<std::string>{"Reload", "Reload"}));
}

// The bus is reached over a Unix socket or over TCP, and through the first entry of a list
// that takes the connection, as the bus library reaches it.
TEST(BusServiceManager, UnixAndTcpBusesAreReached) {
    zabrn::test::FakeSystemd systemd;
    // In the third address the unix entry cannot be reached, so the TCP entry is used. In the
    // fourth, the TCP entry takes the connection, so the unixexec entry after it does not cause a
    // refusal, unlike the unreachable-unix-then-unixexec case below.
    const std::string addresses[] = {systemd.Address(), systemd.TcpAddress(),
                                     "unix:path=/nonexistent/zabrn-bus;" + systemd.TcpAddress(),
                                     systemd.TcpAddress() + ";unixexec:path=/nonexistent/zabrn-bus"};
    for (const std::string& address : addresses) ConnectServiceManager(address)->Reload();
    // Each of the four addresses yields exactly one recorded Reload.
    EXPECT_EQ(systemd.Calls(), std::vector<std::string>(std::size(addresses), "Reload"));
}

// A bus that the bus library reaches through a program or a lookup of its own could not be
// given up when it does not answer: it is refused at once.
TEST(BusServiceManager, BusKindsThatCannotBeGivenUpAreRefused) {
    struct Case {
        std::string address;
        std::string kind;
    };
    // The message names the whole address but only the kind of the offending entry, including when
    // that entry stands behind a unix: entry.
    const Case cases[] = {
        {"unixexec:path=/nonexistent/zabrn-bus", "unixexec"},
        {"autolaunch:", "autolaunch"},
        {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", "launchd"},
        {"unix:path=/nonexistent/zabrn-bus;unixexec:path=/nonexistent/zabrn-bus", "unixexec"},
    };
    for (const Case& c : cases) {
        try {
            ConnectServiceManager(c.address);
            ADD_FAILURE() << "connected to " << c.address;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "The bus at " + c.address + " cannot be used: a bus of the kind \"" +
                                                 c.kind +
                                                 "\" cannot be given up when it does not answer; give a unix:, "
                                                 "tcp: or nonce-tcp: address");
        }
    }
}

// The connect error must name the unreachable path, so a user can see which bus was tried.
TEST(BusServiceManager, AnUnreachableBusIsReportedAtConnect) {
    try {
        ConnectServiceManager("unix:path=/nonexistent/zabrn-bus");
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/zabrn-bus"), std::string::npos) << e.what();
    }
}

namespace {

using std::chrono::milliseconds;
using Status = UnitStatus;

// Builds a status with the given state, checkpoint and wait hint; the timeouts stay default here
// because ScriptedManager::QueryUnit overwrites them from the Script.
Status Pending(UnitState state, std::uint32_t checkPoint, std::uint32_t waitHint = 0) {
    Status status;
    status.state = state;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    return status;
}
// A settled state: checkpoint 0 and no wait hint.
Status AtRest(UnitState state) { return Pending(state, 0); }

// A manager whose unit answers the requests and status reads as the test scripts them. The
// last scripted status is read again and again.
struct Script {
    // false makes LoadUnit throw as for a unit that does not exist.
    bool loads = true;
    // true makes StartUnit and StopUnit throw after they are recorded.
    bool refuses = false;
    std::deque<std::optional<Status>> reads = {};  // nullopt: that read fails
    // Stamped onto every status read, as the unit's start and stop timeouts.
    milliseconds startTimeout{0};
    milliseconds stopTimeout{0};
};

// Records each Load, Start, Stop and Query in the shared calls list so tests can check order and
// count; Reload and the enable/disable calls do nothing.
class ScriptedManager : public ServiceManager {
public:
    ScriptedManager(Script& script, std::vector<std::string>& calls) : script_(script), calls_(calls) {}
    void Reload() override {}
    void EnableUnitFiles(const std::vector<std::string>&) override {}
    void DisableUnitFiles(const std::vector<std::string>&) override {}
    std::string LoadUnit(const std::string& unit) override {
        calls_.push_back("Load " + unit);
        if (!script_.loads) throw std::runtime_error("Unit " + unit + " not found.");
        // The returned path is what QueryUnit later records, e.g. "Query /unit/zabrn.service".
        return "/unit/" + unit;
    }
    void StartUnit(const std::string& unit) override { Request("Start " + unit); }
    void StopUnit(const std::string& unit) override { Request("Stop " + unit); }
    // Reads are consumed from the front but the last is kept: reads {A, B} give A, then B on every
    // later query. An empty script or a nullopt entry makes the read throw.
    UnitStatus QueryUnit(const std::string& path) override {
        calls_.push_back("Query " + path);
        if (script_.reads.empty()) throw std::runtime_error("nothing scripted");
        std::optional<Status> status = script_.reads.front();
        if (script_.reads.size() > 1) script_.reads.pop_front();
        if (!status) throw std::runtime_error("status read fails");
        status->startTimeout = script_.startTimeout;
        status->stopTimeout = script_.stopTimeout;
        return *status;
    }

private:
    // The call is recorded before a refusal throws, so refused requests still appear in calls_.
    void Request(const std::string& call) {
        calls_.push_back(call);
        if (script_.refuses) throw std::runtime_error("refused");
    }
    Script& script_;
    std::vector<std::string>& calls_;
};

// A run of a routine on the scripted manager, on a clock that moves only by its pauses.
struct Observed {
    std::vector<std::string> calls;
    std::vector<milliseconds> pauses;
    milliseconds waited{0};
    bool connected = false;
};

using Routine = bool (*)(const std::string&, const std::string&, const ServiceControl&);

// The script is taken by value so each run consumes its own copy of the reads; the manager and the
// lambdas refer to it and to run, which both outlive the routine call.
bool RunScripted(Routine routine, Script script, Observed& run, const std::string& machine = {},
                 const std::string& service = "zabrn") {
    ServiceControl control;
    control.connect = [&]() -> std::unique_ptr<ServiceManager> {
        run.connected = true;
        return std::make_unique<ScriptedManager>(script, run.calls);
    };
    // The clock starts at the epoch and only sleep moves it, so a run takes no real time and its
    // pauses can be compared exactly.
    const auto start = std::chrono::steady_clock::time_point{};
    control.now = [&] { return start + run.waited; };
    control.sleep = [&](milliseconds pause) {
        run.pauses.push_back(pause);
        run.waited += pause;
    };
    return routine(machine, service, control);
}

// One wait-loop case: the routine, its script, the expected result, the exact sequence of pauses,
// and how many status queries are made.
struct LoopCase {
    const char* name;
    Routine routine;
    Script script;
    bool result;
    std::vector<milliseconds> pauses;
    std::size_t queries;
};

}  // namespace

// Start polls every 100 ms whatever the wait hint; stop pauses for the hint it reads. A checkpoint
// that goes back or a failed read ends the wait with false.
TEST(ServiceControl, WaitLoop) {
    const Routine start = &StartServiceAndWait;
    const Routine stop = &StopServiceAndWait;
    using S = UnitState;
    const milliseconds p100{100};
    // Example: stop with reads {StopPending(1, 0), StopPending(1, 250), Stopped} pauses 0 ms after
    // the first read, 250 ms after the second, and returns true on the third read, three queries
    // in all.
    const std::vector<LoopCase> cases = {
        {"start: running at the first read", start, {.reads = {AtRest(S::Running)}}, true, {}, 1},
        {"start: refused (running already)", start, {.refuses = true, .reads = {AtRest(S::Running)}}, false, {}, 0},
        {"start: unknown service", start, {.loads = false}, false, {}, 0},
        {"start: pending, equal checkpoints go on, 100 ms whatever the hint",
         start,
         {.reads = {Pending(S::StartPending, 0, 3000), Pending(S::StartPending, 0, 3000),
                    Pending(S::StartPending, 1, 0), AtRest(S::Running)}},
         true,
         {p100, p100, p100},
         4},
        {"start: checkpoint goes back", start,
         {.reads = {Pending(S::StartPending, 3), Pending(S::StartPending, 2), AtRest(S::Running)}}, false, {p100}, 2},
        {"start: the first read fails", start, {.reads = {std::nullopt}}, false, {}, 1},
        {"start: a later read fails", start, {.reads = {Pending(S::StartPending, 1), std::nullopt}}, false, {p100}, 2},
        {"start: failed, at rest stopped", start, {.reads = {Pending(S::StartPending, 1), AtRest(S::Stopped)}}, false,
         {p100}, 2},
        {"start: stopped with nothing under way", start, {.reads = {AtRest(S::Stopped)}}, false, {}, 1},
        {"stop: stopped at the first read", stop, {.reads = {AtRest(S::Stopped)}}, true, {}, 1},
        {"stop: refused, no status handed back", stop, {.refuses = true}, true, {}, 0},
        {"stop: unknown service", stop, {.loads = false}, true, {}, 0},
        {"stop: the wait hint in full, 0 polls at once",
         stop,
         {.reads = {Pending(S::StopPending, 1, 0), Pending(S::StopPending, 1, 250), AtRest(S::Stopped)}},
         true,
         {milliseconds(0), milliseconds(250)},
         3},
        {"stop: checkpoint goes back", stop, {.reads = {Pending(S::StopPending, 5, 40), Pending(S::StopPending, 4, 40)}},
         false, {milliseconds(40)}, 2},
        {"stop: a later read fails", stop, {.reads = {Pending(S::StopPending, 1, 40), std::nullopt}}, false,
         {milliseconds(40)}, 2},
        {"stop: stop job cancelled, at rest running", stop, {.reads = {AtRest(S::Running)}}, false, {}, 1},
    };
    for (const LoopCase& c : cases) {
        Observed run;
        EXPECT_EQ(RunScripted(c.routine, c.script, run), c.result) << c.name;
        EXPECT_EQ(run.pauses, c.pauses) << c.name;
        // rfind with position 0 is a prefix test, so only calls starting with "Query " are
        // counted.
        EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                                [](const std::string& call) { return call.rfind("Query ", 0) == 0; }),
                  static_cast<std::ptrdiff_t>(c.queries))
            << c.name;
    }
}

// The service name is escaped and given the .service suffix before every request, and the order is
// load, start, then status read.
TEST(ServiceControl, RequestsNameTheServicesUnit) {
    Observed run;
    EXPECT_TRUE(RunScripted(&StartServiceAndWait, {.reads = {AtRest(UnitState::Running)}}, run, {}, "Zabrin Database"));
    EXPECT_EQ(run.calls, (std::vector<std::string>{"Load Zabrin\\x20Database.service",
                                                   "Start Zabrin\\x20Database.service",
                                                   "Query /unit/Zabrin\\x20Database.service"}));
}

TEST(ServiceControl, AnotherComputerOrNoManagerCannotBeReached) {
    // A nonempty machine name is never connected to, and a connect that throws is handled like it:
    // start reports false, stop reports true.
    for (const Routine routine : {&StartServiceAndWait, &StopServiceAndWait}) {
        const bool expected = routine == &StopServiceAndWait;  // the stop knows the initial state only
        Observed remote;
        EXPECT_EQ(RunScripted(routine, {.reads = {AtRest(UnitState::Running)}}, remote, "fileserver"), expected);
        EXPECT_FALSE(remote.connected);

        ServiceControl noBus;
        noBus.connect = []() -> std::unique_ptr<ServiceManager> { throw std::runtime_error("no bus"); };
        EXPECT_EQ(routine({}, "zabrn", noBus), expected);
    }
}

// The checkpoint never moves (7 every time) and equal checkpoints keep the wait going, so only the
// time bound can end it.
TEST(ServiceControl, AUnitThatNeverGetsThereIsGivenUp) {
    struct Case {
        Routine routine;
        UnitState pending;
        milliseconds timeout;
        milliseconds bound;  // how long the wait may last
    };
    // Start gives up after its own timeout plus kWaitMargin; stop's bound is kLongestWait plus the
    // margin both for a 0 and for a 24-hour timeout.
    const Case cases[] = {
        {&StartServiceAndWait, UnitState::StartPending, milliseconds(2000), milliseconds(2000) + kWaitMargin},
        {&StopServiceAndWait, UnitState::StopPending, milliseconds(0), kLongestWait + kWaitMargin},
        {&StopServiceAndWait, UnitState::StopPending, std::chrono::hours(24), kLongestWait + kWaitMargin},
    };
    for (const Case& c : cases) {
        Observed run;
        Script script{.reads = {Pending(c.pending, 7, 1000)}, .startTimeout = c.timeout, .stopTimeout = c.timeout};
        EXPECT_FALSE(RunScripted(c.routine, script, run));
        // The wait may overshoot the bound by less than one pause: start pauses 100 ms and stop
        // pauses the 1000 ms hint, hence the one-second slack.
        EXPECT_GE(run.waited, c.bound);
        EXPECT_LT(run.waited, c.bound + milliseconds(1000));
    }
}

// Timeouts arrive in microseconds and come back in milliseconds, e.g. 20'000'000 µs gives 20'000
// ms. inactive and failed map to Stopped, activating to StartPending, active and reloading to
// Running, deactivating to StopPending; the checkpoint is 1 while a job is queued or the state is
// changing.
TEST(ServiceControl, StatusFromSystemdProperties) {
    struct Case {
        const char* activeState;
        bool job;
        UnitState state;
        std::uint32_t checkPoint;
    };
    const Case cases[] = {
        {"inactive", false, UnitState::Stopped, 0},     {"failed", false, UnitState::Stopped, 0},
        {"inactive", true, UnitState::Stopped, 1},      {"activating", true, UnitState::StartPending, 1},
        {"active", false, UnitState::Running, 0},       {"reloading", false, UnitState::Running, 0},
        {"active", true, UnitState::Running, 1},        {"deactivating", false, UnitState::StopPending, 1},
    };
    for (const Case& c : cases) {
        const UnitStatus status = StatusFromProperties(c.activeState, c.job, 20'000'000, 3'000'000);
        EXPECT_EQ(status.state, c.state) << c.activeState;
        EXPECT_EQ(status.checkPoint, c.checkPoint) << c.activeState;
        EXPECT_EQ(status.startTimeout, milliseconds(20'000));
        EXPECT_EQ(status.stopTimeout, milliseconds(3'000));
    }
    // A tenth of the timeout of the change under way, at most a second; none at rest.
    EXPECT_EQ(StatusFromProperties("deactivating", true, 20'000'000, 3'000'000).waitHint, 300u);
    EXPECT_EQ(StatusFromProperties("activating", true, 20'000'000, 3'000'000).waitHint, 1000u);
    EXPECT_EQ(StatusFromProperties("deactivating", true, 0, UINT64_MAX).waitHint, 1000u);
    EXPECT_EQ(StatusFromProperties("active", false, 0, 3'000'000).waitHint, 0u);
    // An unbounded stop timeout (UINT64_MAX) comes back as 0 ms.
    EXPECT_EQ(StatusFromProperties("active", false, 0, UINT64_MAX).stopTimeout, milliseconds(0));
}

namespace {

// The address is copied into the lambda, so the control stays usable while the fake lives; each
// connect opens a new manager on its bus.
ServiceControl OnBus(const zabrn::test::FakeSystemd& systemd) {
    ServiceControl control;
    const std::string address = systemd.Address();
    control.connect = [address] { return ConnectServiceManager(address); };
    return control;
}

}  // namespace

TEST(BusServiceControl, StartAndStopJobsAreWaitedFor) {
    zabrn::test::FakeSystemd systemd;
    // A stop timeout of 1 s: the stop looks again every 100 ms.
    systemd.AddUnit("zabrn.service", {.jobReads = 3, .timeoutStopUSec = 1'000'000});
    const ServiceControl control = OnBus(systemd);

    EXPECT_TRUE(StartServiceAndWait({}, "zabrn", control));
    EXPECT_EQ(systemd.ActiveState("zabrn.service"), "active");
    // Running already: the start is refused, systemd is not asked.
    EXPECT_FALSE(StartServiceAndWait({}, "zabrn", control));
    EXPECT_TRUE(StopServiceAndWait({}, "zabrn", control));
    EXPECT_EQ(systemd.ActiveState("zabrn.service"), "inactive");
    EXPECT_TRUE(StopServiceAndWait({}, "zabrn", control));
    // Both stops are sent to systemd, the second one on a unit that is already stopped; every
    // request uses the "replace" job mode.
    EXPECT_EQ(systemd.Calls(), (std::vector<std::string>{"StartUnit zabrn.service replace",
                                                         "StopUnit zabrn.service replace",
                                                         "StopUnit zabrn.service replace"}));
}

// broken ends failed, so its start reports false; stubborn stays active after its stop, so its
// stop reports false.
TEST(BusServiceControl, FailuresEndTheWait) {
    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("broken.service", {.jobReads = 2, .startEnd = "failed"});
    systemd.AddUnit("stubborn.service",
                    {.activeState = "active", .jobReads = 1, .stopEnd = "active", .timeoutStopUSec = 1'000'000});
    systemd.AddUnit("denied.service", {.activeState = "active"});
    const ServiceControl control = OnBus(systemd);

    EXPECT_FALSE(StartServiceAndWait({}, "broken", control));
    EXPECT_EQ(systemd.ActiveState("broken.service"), "failed");
    EXPECT_FALSE(StopServiceAndWait({}, "stubborn", control));
    // Fail is set only after stubborn's stop, so only denied's StopUnit gets the error.
    systemd.Fail("StopUnit", "Access denied");
    // A refused stop hands back no status: the initial stopped state is the answer.
    EXPECT_TRUE(StopServiceAndWait({}, "denied", control));
    EXPECT_EQ(systemd.ActiveState("denied.service"), "active");
    // A unit that cannot be loaded makes the start report false and the stop report true.
    EXPECT_FALSE(StartServiceAndWait({}, "missing", control));
    EXPECT_TRUE(StopServiceAndWait({}, "missing", control));
}

TEST(BusServiceManager, UnitsAndTheirStatus) {
    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("a b.service",
                    {.activeState = "deactivating", .timeoutStartUSec = 5'000'000, .timeoutStopUSec = 2'000'000});
    const auto manager = ConnectServiceManager(systemd.Address());
    const std::string path = manager->LoadUnit("a b.service");
    // The object path escapes every byte outside [A-Za-z0-9] as _ and two hex digits: the space
    // becomes _20 and the dot _2e.
    EXPECT_EQ(path, "/org/freedesktop/systemd1/unit/a_20b_2eservice");
    const UnitStatus status = manager->QueryUnit(path);
    EXPECT_EQ(status.state, UnitState::StopPending);
    EXPECT_EQ(status.checkPoint, 1u);
    // 200 ms is a tenth of the 2000 ms stop timeout, since the unit is deactivating.
    EXPECT_EQ(status.waitHint, 200u);
    EXPECT_EQ(status.startTimeout, milliseconds(5'000));
    EXPECT_EQ(status.stopTimeout, milliseconds(2'000));
    try {
        manager->LoadUnit("missing.service");
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unit missing.service not found.");
    }
    // A job under way shows as a pending change before the state has moved.
    systemd.AddUnit("queued.service", {.jobReads = 5});
    manager->StartUnit("queued.service");
    EXPECT_EQ(manager->QueryUnit(manager->LoadUnit("queued.service")).checkPoint, 1u);
}

// A bus that takes the connection and never answers, and a manager that never answers a
// call, are given up after the bound that the connection was given: the call fails.
TEST(BusServiceManager, ABusOrAManagerThatDoesNotAnswerIsGivenUp) {
    // The bound is passed to every connect below and appears as "300 ms" in the expected message.
    const milliseconds bound(300);
    using Kind = zabrn::test::SilentBus::Kind;
    const zabrn::test::SilentBus silent, silentTcp(Kind::Tcp), silentNonceTcp(Kind::NonceTcp);
    // Also behind entries that cannot be reached, which are passed over as the bus library
    // passes over them.
    const std::string closedPort = "tcp:host=127.0.0.1,port=" + std::to_string(zabrn::test::FreeTcpPort());
    for (const std::string& address :
         {silent.Address(), "unix:path=/nonexistent/zabrn-bus;" + silent.Address(), silentTcp.Address(),
          silentNonceTcp.Address(), closedPort + ";nonce-tcp:host=127.0.0.1,port=1;" + silentTcp.Address()}) {
        try {
            ConnectServiceManager(address, bound);
            ADD_FAILURE() << "connected to " << address;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "The bus at " + address + " did not answer within 300 ms");
        }
    }
    // The system bus, which the programs reach by default.
    const char* systemBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The variable is saved and restored so later tests see the value they started with; an empty
    // address means the system bus.
    const std::optional<std::string> saved = systemBus ? std::optional<std::string>(systemBus) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.Address().c_str(), 1);
    EXPECT_THROW(ConnectServiceManager({}, bound), std::runtime_error);
    if (saved)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("zabrn.service", {.activeState = "active"});
    // Silence leaves StopUnit unanswered, so that call fails after the bound, while other methods
    // keep answering.
    systemd.Silence("StopUnit");
    const auto manager = ConnectServiceManager(systemd.Address(), bound);
    EXPECT_THROW(manager->StopUnit("zabrn.service"), std::runtime_error);
    // Calls that are answered still are.
    EXPECT_EQ(manager->QueryUnit(manager->LoadUnit("zabrn.service")).state, UnitState::Running);

    // The start gives up on either, with a failure.
    systemd.AddUnit("zabrn.service");
    systemd.Silence("StartUnit");
    // The control captures address by reference, which works because the loop variable lives
    // through the whole StartServiceAndWait call.
    for (const std::string& address : {silent.Address(), silentTcp.Address(), systemd.Address()}) {
        ServiceControl control;
        control.connect = [&] { return ConnectServiceManager(address, bound); };
        EXPECT_FALSE(StartServiceAndWait({}, "zabrn", control)) << address;
    }
    // The silent buses record nothing; only the fake's StopUnit and StartUnit appear, each once.
    EXPECT_EQ(systemd.Calls(),
              (std::vector<std::string>{"StopUnit zabrn.service replace", "StartUnit zabrn.service replace"}));
    EXPECT_EQ(systemd.ActiveState("zabrn.service"), "inactive");
}

// The units that programs write are run as systemd runs them: the words of ExecStart= as
// systemd splits them, as a child process whose end the unit's state follows.
TEST(FakeManager, RunsTheUnitFilesItIsGiven) {
    zabrn::test::TempDir temp("zabrn_fake_units");
    const fs::path out = temp.Path() / "out";
    // Writes a minimal unit file with a [Unit] Description and the given [Service] lines.
    const auto unit = [&](const std::string& name, const std::string& service) {
        WriteUnitFile(temp.Path(), name, "[Unit]\nDescription=" + name + "\n\n[Service]\n" + service);
    };
    // systemd's splitting is checked end to end: the quoted argument keeps its two spaces and
    // escaped quotes, %% becomes %, and the out path is the next word, which sh receives as $0.
    unit("words.service", R"(ExecStart=/bin/sh -c "echo \"a  b\" 100%% >\"$0\"" )" + out.string() + "\n");
    unit("sleeper.service", "Type=simple\nExecStart=/bin/sleep 600\nTimeoutStopSec=5\n");
    unit("crash.service", "ExecStart=/bin/sh -c 'exit 3'\n");
    unit("forking.service", "Type=forking\nExecStart=/bin/sleep 600\n");
    unit("scripted.service", "ExecStart=/bin/sleep 600\n");
    zabrn::test::FakeSystemd systemd;
    // This scripted unit shadows the file of the same name, so its start ends failed instead of
    // running sleep.
    systemd.AddUnit("scripted.service", {.startEnd = "failed"});
    systemd.RunUnitFiles(temp.Path().string());
    const ServiceControl control = OnBus(systemd);

    // A process that ends at once may have ended before the wait looks: its start is not
    // asked about, only how it ended.
    StartServiceAndWait({}, "words", control);
    EXPECT_TRUE(zabrn::test::PumpUntil([&] { return systemd.ActiveState("words.service") == "inactive"; }));
    EXPECT_EQ(ReadFile(out), "a  b 100%\n");

    EXPECT_TRUE(StartServiceAndWait({}, "sleeper", control));
    EXPECT_EQ(systemd.ActiveState("sleeper.service"), "active");
    EXPECT_TRUE(StopServiceAndWait({}, "sleeper", control));
    EXPECT_EQ(systemd.ActiveState("sleeper.service"), "inactive");

    // A process that ends with a failure leaves its unit failed.
    StartServiceAndWait({}, "crash", control);
    EXPECT_TRUE(zabrn::test::PumpUntil([&] { return systemd.ActiveState("crash.service") == "failed"; }));
    // What the fake cannot run is refused; a unit the test scripted keeps its script.
    EXPECT_FALSE(StartServiceAndWait({}, "forking", control));
    EXPECT_FALSE(StartServiceAndWait({}, "scripted", control));
    EXPECT_EQ(systemd.ActiveState("scripted.service"), "failed");
}

// Busy is false before start and after Terminate is false only when the service really stopped;
// stubborn stays active, so Busy stays true.
TEST(ServiceStopThread, BusyStaysSetWhenTheServiceDidNotStop) {
    zabrn::test::FakeSystemd systemd;
    systemd.AddUnit("zabrn.service", {.activeState = "active", .jobReads = 2, .timeoutStopUSec = 1'000'000});
    systemd.AddUnit("stubborn.service", {.activeState = "active", .stopEnd = "active"});
    for (const auto& [service, busy] : {std::pair{"zabrn", false}, std::pair{"stubborn", true}}) {
        TServiceStopThread thread(OnBus(systemd));
        thread.ServiceName = service;
        EXPECT_FALSE(thread.Busy);
        thread.start();
        thread.Terminate();  // waits for the stop
        EXPECT_EQ(thread.Busy, busy) << service;
    }
    EXPECT_EQ(systemd.ActiveState("zabrn.service"), "inactive");
    // Never started: ends without stopping anything.
    { TServiceStopThread idle(OnBus(systemd)); }
    // One StopUnit for each started thread; the thread that is never started sends none.
    EXPECT_EQ(systemd.Calls().size(), 2u);
}

// PumpUntil calls QCoreApplication::processEvents, which needs an application object, so it is
// made before any test runs.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
