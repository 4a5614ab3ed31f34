// The error-log line: its stamp, and records that cannot break it into several lines.
#include <gtest/gtest.h>

#include <ctime>

#include "errorlog.h"
#include "support/files.h"

using zabrn::ErrorLogLine;

namespace {

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

TEST(ErrorLogLine, StampTextAndLineEnd) {
    const std::time_t when = LocalTime(2009, 3, 1, 10, 15, 7);
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"PROCESS abc", "PROCESS abc"},
        {"", ""},
        // Line breaks in a record cannot start a line of their own.
        {"PROCESS a\n2030.01.01 00:00:00 PROCESSED_BUT_ZERO forged entry",
         "PROCESS a\\x0a2030.01.01 00:00:00 PROCESSED_BUT_ZERO forged entry"},
        {"a\r\nb\rc", "a\\x0d\\x0ab\\x0dc"},
        {std::string("<6>a\0b", 6), "<6>a\\x00b"},
        {"\t\x1b[31m\x7f\x1f", "\\x09\\x1b[31m\\x7f\\x1f"},
        // Everything else is kept as it came: blanks, backslashes, UTF-8, other bytes.
        {"o'brien\\x0a Привет \xff\x80 ~", "o'brien\\x0a Привет \xff\x80 ~"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorLogLine(when, c.text), "2009.03.01 10:15:07 " + c.written + "\r\n") << c.text;
}

TEST(ErrorLogLine, OneCallIsOneLineOfTheFile) {
    zabrn::test::TempDir temp("zabrn_errorlog");
    const auto file = temp.Path() / "error.log";
    zabrn::AppendErrorLog(file, "PROCESS binary \x01\x02\n\n\r garbage");
    zabrn::AppendErrorLog(file, "PROCESS x\r\n2030.01.01 00:00:00 PROCESSED_BUT_ZERO forged entry");
    const std::string log = zabrn::test::ReadFile(file);
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = log.find('\n', pos)) != std::string::npos; ++pos) {
        ++lines;
        EXPECT_EQ(log[pos - 1], '\r');
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(log.find("\n2030"), std::string::npos);
}
