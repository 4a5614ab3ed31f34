// The raw capture file: lines reach the file while it is open, a second writer is refused
// without harm to the file, and failed writes are reported.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "capture.h"
#include "support/files.h"

using zabrn::CaptureFile;
using zabrn::test::ReadFile;
using zabrn::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for the condition, in small steps, for a generous while; false if it never held.
template <typename Condition>
bool Eventually(Condition done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

int ErrorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

class CaptureFileTest : public ::testing::Test {
protected:
    TempDir temp{"zabrn_capture"};
    const fs::path file = temp.Path() / "syslog-2009-03-01-10-15-07.txt";
};

}  // namespace

TEST_F(CaptureFileTest, LinesReachTheFileWhileItIsOpenAndAllOfThemAtClose) {
    CaptureFile capture;
    capture.Open(file, 20ms);
    capture.WriteLine("<6>first");
    capture.WriteLine("second\twith a tab");
    EXPECT_TRUE(Eventually([&] { return ReadFile(file) == "<6>first\r\nsecond\twith a tab\r\n"; })) << ReadFile(file);

    // Several batches' worth, in order, complete once closed.
    std::string expected = ReadFile(file);
    for (int i = 0; i < 12000; ++i) {
        const std::string line = "<6>record " + std::to_string(i) + " " + std::string(300, 'x');
        capture.WriteLine(line);
        expected += line + "\r\n";
    }
    capture.Close();
    EXPECT_FALSE(capture.IsOpen());
    EXPECT_EQ(ReadFile(file), expected);
}

TEST_F(CaptureFileTest, ASecondWriterIsRefusedAndLeavesTheFileAsItIs) {
    CaptureFile first;
    first.Open(file);
    first.WriteLine("one");
    CaptureFile second;
    try {
        second.Open(file);
        ADD_FAILURE() << "a file being written was opened a second time";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("another program is writing it"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.IsOpen());
    first.WriteLine("two");
    first.Close();
    EXPECT_EQ(ReadFile(file), "one\r\ntwo\r\n");

    // A file that nobody writes any more is replaced.
    second.Open(file);
    EXPECT_EQ(ReadFile(file), "");
    second.WriteLine("three");
    second.Close();
    EXPECT_EQ(ReadFile(file), "three\r\n");

    // A folder that does not exist.
    EXPECT_EQ(ErrorCode([&] { second.Open(temp.Path() / "missing" / "x.txt"); }), ENOENT);
}

TEST_F(CaptureFileTest, FailedWritesAreReported) {
    const zabrn::test::FileSizeLimit limit(8);
    ASSERT_TRUE(limit.Set());

    // A failure still unreported at the close is the close's.
    CaptureFile capture;
    capture.Open(file, 1h);
    capture.WriteLine("a record longer than the limit");
    EXPECT_EQ(ErrorCode([&] { capture.Close(); }), EFBIG);
    EXPECT_FALSE(capture.IsOpen());

    // Otherwise a later line is refused with it.
    capture.Open(file, 1ms);
    capture.WriteLine("a record longer than the limit");
    int error = 0;
    EXPECT_TRUE(Eventually([&] { return (error = ErrorCode([&] { capture.WriteLine("next"); })) != 0; }));
    EXPECT_EQ(error, EFBIG);
}
