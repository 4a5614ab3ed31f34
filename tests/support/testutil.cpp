/*
 * Helpers for the test programs: reading a file whole, polling the Qt event loop against a fixed
 * 20-second deadline, and making an empty per-test folder whose name includes the process id and
 * the running test's name, so parallel runs and separate tests never share one.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zabrn::test {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool PumpUntil(const std::function<bool()>& done) {
    // The deadline is checked only between polls, so a slow done() can run past 20 s before false
    // is returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::filesystem::path FreshTestDir(const std::string& prefix) {
    // current_test_info() is only set while a test runs, so this must be called from inside a test
    // body or fixture.
    const auto dir = std::filesystem::temp_directory_path() /
                     (prefix + "_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Anything left by an earlier run with the same pid and test name is wiped before the folder
    // is made again.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace zabrn::test
