// The systemd layer: unit names and command words as systemd reads them, unit files written
// whole, and the D-Bus backend against a manager on a private bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "support/fake_systemd.h"
#include "support/files.h"
#include "systemd/servicemanager.h"
#include "systemd/unitfiles.h"

namespace fs = std::filesystem;
using namespace zabrn::systemd;
using zabrn::test::ReadFile;

namespace {

struct Escape {
    std::string in;
    std::string out;
};

class UnitFileTest : public ::testing::Test {
protected:
    zabrn::test::TempDir temp_{"zabrn_units"};
    const fs::path& dir_ = temp_.Path();
};

}  // namespace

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

TEST(UnitFileWords, ProgramPathsAreTakenLiterally) {
    const std::vector<Escape> cases = {
        {"/opt/zabrn/zabrnsvc", "/opt/zabrn/zabrnsvc"},
        {"/opt/my zabrn/zabrnsvc", "\"/opt/my zabrn/zabrnsvc\""},
        {"/opt/100%/zabrnsvc", "/opt/100%%/zabrnsvc"},
        {"/opt/$HOME/zabrnsvc", "/opt/$HOME/zabrnsvc"},
        {"/opt/Z\xc3\xa4" "brin/zabrnsvc", "/opt/Z\xc3\xa4" "brin/zabrnsvc"},
    };
    for (const Escape& c : cases) EXPECT_EQ(ExecPath(c.in), c.out) << c.in;
    for (const std::string bad : {"/opt/it's/zabrnsvc", "/opt/\"q\"/zabrnsvc", "/opt/a\\b/zabrnsvc", "/opt/a\tb",
                                  "/opt/a\nb"})
        EXPECT_THROW(ExecPath(bad), std::invalid_argument) << bad;
}

TEST(UnitFolderTest, EnvironmentOverridesTheSystemFolder) {
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
    EXPECT_EQ(UnitFolder(), fs::path("/etc/systemd/system"));
    ::setenv("ZABRN_SYSTEMD_UNIT_DIR", "/tmp/elsewhere", 1);
    EXPECT_EQ(UnitFolder(), fs::path("/tmp/elsewhere"));
    ::unsetenv("ZABRN_SYSTEMD_UNIT_DIR");
}

TEST_F(UnitFileTest, WrittenWholeReadableByAllAndReplaced) {
    const mode_t oldMask = ::umask(077);
    WriteUnitFile(dir_, "x.service", "first\n");
    WriteUnitFile(dir_, "x.service", "second\n");
    ::umask(oldMask);
    EXPECT_EQ(ReadFile(dir_ / "x.service"), "second\n");
    EXPECT_EQ(fs::status(dir_ / "x.service").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // No temp file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    RemoveUnitFile(dir_, "x.service");
    EXPECT_FALSE(fs::exists(dir_ / "x.service"));
}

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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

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

TEST(BusServiceManager, TheManagersErrorTextIsThrown) {
    zabrn::test::FakeSystemd systemd;
    systemd.Fail("EnableUnitFiles", "Unit file zabrn.service does not exist.");
    systemd.Fail("Reload", "Access denied");
    const auto manager = ConnectServiceManager(systemd.Address());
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

TEST(BusServiceManager, AnUnreachableBusIsReportedAtConnect) {
    try {
        ConnectServiceManager("unix:path=/nonexistent/zabrn-bus");
        FAIL() << "connected";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/zabrn-bus"), std::string::npos) << e.what();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
