// The command line of zabrnsvc: which switches match, and the INSTALL and UNINSTALL runs
// against a temp unit folder, with systemd's manager scripted behind its interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "commandline.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace zabrn::service;

namespace {

// Records the calls in a list that outlives it; a method named in failures throws its text,
// as the real one throws the manager's error text.
class ScriptedManager : public zabrn::systemd::ServiceManager {
public:
    // Holds references only, so the calls list and failures map must outlive the manager; the
    // fixture owns both, and failures is read at each call, so a test can change it between runs.
    ScriptedManager(std::vector<std::string>& calls, const std::map<std::string, std::string>& failures)
        : calls_(calls), failures_(failures) {}
    // Each override goes through Call, which records the call before it may throw, so a refused
    // call still shows in the calls list.
    void Reload() override { Call("Reload"); }
    void EnableUnitFiles(const std::vector<std::string>& units) override { Call("Enable " + Join(units)); }
    void DisableUnitFiles(const std::vector<std::string>& units) override { Call("Disable " + Join(units)); }
    std::string LoadUnit(const std::string& unit) override {
        Call("Load " + unit);
        // The path is built from the unit name, so a later Query call in the list shows which unit
        // it asked about.
        return "/unit/" + unit;
    }
    void StartUnit(const std::string& unit) override { Call("Start " + unit); }
    void StopUnit(const std::string& unit) override { Call("Stop " + unit); }
    zabrn::systemd::UnitStatus QueryUnit(const std::string& path) override {
        Call("Query " + path);
        // A default-constructed status: no test here needs a real one.
        return {};
    }

private:
    static std::string Join(const std::vector<std::string>& units) {
        std::string text;
        // A comma goes only between names, so {"a", "b"} gives "a,b" and an empty list gives "".
        for (const std::string& unit : units) text += (text.empty() ? "" : ",") + unit;
        return text;
    }
    // The method is the text up to the first space: "Enable zabrn.service" gives "Enable", and
    // "Reload", which has no space, gives the whole text because find returns npos.
    void Call(const std::string& call) {
        calls_.push_back(call);
        const std::string method = call.substr(0, call.find(' '));
        if (failures_.count(method)) throw std::runtime_error(failures_.at(method));
    }

    std::vector<std::string>& calls_;
    const std::map<std::string, std::string>& failures_;
};

// One argument list with the action and silent flag that parsing it must give.
struct SwitchCase {
    std::vector<std::string_view> args;
    Action action;
    bool silent;
};

// Each test gets its own temp unit folder; calls_ keeps growing across the runs of one test until
// a test clears it.
class RegistrationTest : public ::testing::Test {
protected:
    // One run; connecting hands over the scripted manager, or throws connectError.
    int Run(std::vector<std::string_view> args, const fs::path& folder, const std::string& connectError = {}) {
        // Output is cleared per run so each run's text is checked alone, while calls_ is not.
        out_.str({});
        err_.str({});
        // The lambda holds connectError by reference, which is valid because it is used only
        // inside this Register call.
        const ConnectManager connect = [&]() -> std::unique_ptr<zabrn::systemd::ServiceManager> {
            if (!connectError.empty()) throw std::runtime_error(connectError);
            return std::make_unique<ScriptedManager>(calls_, failures_);
        };
        // Register gets the parsed switches, the program path to put in the unit, the unit folder
        // and the connector, and returns the exit status.
        return Register(ParseCommandLine(args), exe_, folder, connect, out_, err_);
    }
    // Reads from folder_, not the folder passed to Run, so it sees only the temp folder's unit.
    std::string Unit() const { return zabrn::test::ReadFile(folder_ / "zabrn.service"); }

    zabrn::test::TempDir temp_{"zabrn_cli"};
    // Declared after temp_, so the reference is bound once the temp folder exists.
    const fs::path& folder_ = temp_.Path();
    fs::path exe_ = "/opt/zabrn/zabrnsvc";
    std::ostringstream out_, err_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> calls_;
};

// The exact unit an install writes for exe_; a path without spaces stands unquoted in ExecStart.
const char* const kUnit =
    "[Unit]\n"
    "Description=Zabrin Service\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=/opt/zabrn/zabrnsvc\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// A unit of an earlier install, unlike what an install writes.
const char* const kEarlierUnit = "[Unit]\nDescription=Zabrin Service, an earlier install\n";

}  // namespace

// The cases show that install wins over uninstall in either order, that -silent alone still runs
// the service but is noted, and that only an exact name after one dash or slash counts.
TEST(CommandLineTest, SwitchesMatchAfterDashOrSlashIgnoringCase) {
    const std::vector<SwitchCase> cases = {
        {{}, Action::Run, false},
        {{"-install"}, Action::Install, false},
        {{"/INSTALL"}, Action::Install, false},
        {{"/Install"}, Action::Install, false},
        {{"-INSTALL", "-SILENT"}, Action::Install, true},
        {{"/silent", "/install"}, Action::Install, true},
        {{"-uninstall"}, Action::Uninstall, false},
        {{"-UNINSTALL", "-SILENT"}, Action::Uninstall, true},
        {{"-install", "-uninstall"}, Action::Install, false},
        {{"/uninstall", "/install"}, Action::Install, false},
        {{"/install:x"}, Action::Run, false},
        {{"install"}, Action::Run, false},
        {{"--install"}, Action::Run, false},
        {{"\\install"}, Action::Run, false},
        {{"-installs"}, Action::Run, false},
        {{"-"}, Action::Run, false},
        {{""}, Action::Run, false},
        {{"-silent"}, Action::Run, true},
    };
    for (const SwitchCase& c : cases) {
        std::string shown;
        // Brackets make an empty argument visible in a failure: {""} shows as " []".
        for (const std::string_view arg : c.args) shown += " [" + std::string(arg) + "]";
        const CommandLine command = ParseCommandLine(c.args);
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.silent, c.silent) << shown;
    }
}

TEST_F(RegistrationTest, InstallWritesEnablesAndTellsSuccess) {
    ASSERT_EQ(Run({"-install"}, folder_), 0);
    EXPECT_EQ(Unit(), kUnit);
    // The unit is expected as 0644: readable by all, writable by its owner.
    EXPECT_EQ(fs::status(folder_ / "zabrn.service").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The manager reloads before it enables, so it has read the new unit file first.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Reload", "Enable zabrn.service"}));
    EXPECT_EQ(out_.str(), "Service installed successfully\n");
    EXPECT_EQ(err_.str(), "");

    // Installing again replaces the unit (a moved program gets its new path).
    exe_ = "/srv/my zabrn/zabrnsvc";
    // A path with a space is quoted in ExecStart, as the find below expects.
    ASSERT_EQ(Run({"-INSTALL", "-SILENT"}, folder_), 0);
    EXPECT_NE(Unit().find("\nExecStart=\"/srv/my zabrn/zabrnsvc\"\n"), std::string::npos) << Unit();
    EXPECT_EQ(out_.str(), "");

    ASSERT_EQ(Run({"/Uninstall"}, folder_), 0);
    EXPECT_FALSE(fs::exists(folder_ / "zabrn.service"));
    // calls_ was not cleared, so this holds both installs, then Disable before the final Reload.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Reload", "Enable zabrn.service", "Reload", "Enable zabrn.service",
                                                "Disable zabrn.service", "Reload"}));
    EXPECT_EQ(out_.str(), "Service uninstalled successfully\n");

    ASSERT_EQ(Run({"-install", "-silent"}, folder_), 0);
    ASSERT_EQ(Run({"-uninstall", "-silent"}, folder_), 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    // After a silent install and uninstall the folder is empty, so no temp file is left behind.
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(RegistrationTest, FailuresNameTheServiceAndTheSystemError) {
    // A regular file used as the unit folder makes writing fail with "Not a directory"; it also
    // stays for every case and is counted at the end.
    std::ofstream(folder_ / "file") << "x";
    struct FailureCase {
        std::vector<std::string_view> args;
        fs::path folder;
        std::string connectError;
        std::map<std::string, std::string> failures;
        bool unitBefore;  // an installed unit in the temp folder before the run
        std::string message;
        std::vector<std::string> calls;
        bool unitAfter;
    };
    // When Enable fails after a Reload, a second Reload follows once the folder is restored; when
    // the first Reload fails, no other call is made.
    const std::vector<FailureCase> cases = {
        // systemd cannot be reached: nothing is touched.
        {{"-install", "-silent"}, folder_, "Failed to connect to socket /run/dbus/system_bus_socket", {}, false,
         "Service \"Zabrin Service\" could not be installed: \"Failed to connect to socket "
         "/run/dbus/system_bus_socket\"\n",
         {}, false},
        {{"-uninstall"}, folder_, "Failed to connect to socket /run/dbus/system_bus_socket", {}, true,
         "Service \"Zabrin Service\" could not be uninstalled: \"Failed to connect to socket "
         "/run/dbus/system_bus_socket\"\n",
         {}, true},
        // The unit folder cannot take the file: nothing is reloaded or enabled.
        {{"-install"}, folder_ / "file", "", {}, false,
         "Service \"Zabrin Service\" could not be installed: \"Not a directory\"\n", {}, false},
        // The manager refuses: its text is given, and the unit folder is left as it was
        // (systemd reads it again when it had read the new unit).
        {{"-install"}, folder_, "", {{"Enable", "Access denied"}}, false,
         "Service \"Zabrin Service\" could not be installed: \"Access denied\"\n",
         {"Reload", "Enable zabrn.service", "Reload"}, false},
        {{"-install"}, folder_, "", {{"Enable", "Access denied"}}, true,
         "Service \"Zabrin Service\" could not be installed: \"Access denied\"\n",
         {"Reload", "Enable zabrn.service", "Reload"}, true},
        {{"-install"}, folder_, "", {{"Reload", "Access denied"}}, true,
         "Service \"Zabrin Service\" could not be installed: \"Access denied\"\n", {"Reload"}, true},
        {{"-install"}, folder_, "", {{"Reload", "Access denied"}}, false,
         "Service \"Zabrin Service\" could not be installed: \"Access denied\"\n", {"Reload"}, false},
        // No unit to remove: nothing is disabled.
        {{"-uninstall", "-silent"}, folder_, "", {}, false,
         "Service \"Zabrin Service\" could not be uninstalled: \"No such file or directory\"\n", {}, false},
        {{"-uninstall"}, folder_, "", {{"Disable", "Unit zabrn.service is masked."}}, true,
         "Service \"Zabrin Service\" could not be uninstalled: \"Unit zabrn.service is masked.\"\n",
         {"Disable zabrn.service"}, true},
    };
    for (const FailureCase& c : cases) {
        // Every case starts with no unit, or with the earlier one, and with an empty calls list.
        fs::remove(folder_ / "zabrn.service");
        if (c.unitBefore) {
            std::ofstream(folder_ / "zabrn.service") << kEarlierUnit;
            // 0600 differs from the 0644 an install sets, so a restored unit can be told from a
            // rewritten one.
            fs::permissions(folder_ / "zabrn.service", fs::perms::owner_read | fs::perms::owner_write);
        }
        calls_.clear();
        failures_ = c.failures;
        // Every failure ends the run with status 1 and its message on err_ alone.
        EXPECT_EQ(Run(c.args, c.folder, c.connectError), 1) << c.message;
        EXPECT_EQ(err_.str(), c.message);
        EXPECT_EQ(out_.str(), "") << c.message;
        EXPECT_EQ(calls_, c.calls) << c.message;
        EXPECT_EQ(fs::exists(folder_ / "zabrn.service"), c.unitAfter) << c.message;
        if (c.unitBefore && c.unitAfter) {
            // The earlier unit, as it was.
            EXPECT_EQ(Unit(), kEarlierUnit) << c.message;
            EXPECT_EQ(fs::status(folder_ / "zabrn.service").permissions(),
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.message;
        }
        // "file" plus the unit when it stays: unitAfter true gives 2 entries, false gives 1.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1 + c.unitAfter)
            << c.message;  // "file", and the unit when it stays: no temp file is left
    }
}

TEST_F(RegistrationTest, AProgramPathSystemdCannotRunIsRefused) {
    // The apostrophe makes the path one that systemd cannot run, so the run writes nothing to the
    // folder and makes no call to the manager.
    exe_ = "/opt/it's/zabrnsvc";
    EXPECT_EQ(Run({"-install"}, folder_), 1);
    EXPECT_EQ(err_.str(),
              "Service \"Zabrin Service\" could not be installed: \"systemd runs no program whose path holds quotes, "
              "backslashes or control characters: /opt/it's/zabrnsvc\"\n");
    EXPECT_TRUE(fs::is_empty(folder_));
    EXPECT_TRUE(calls_.empty());
}
