/*
 * Checks the exact text of the two log formats for fixed moments. LogFormatter writes time, level
 * and message and leaves out the cause; DefaultFormatter puts the time on a line of its own and
 * adds a line for the cause. Moments are built from local time because the formatters print local
 * time, so the expected texts hold in whatever zone the tests run.
 */
#include "halvik/log/LogFormatter.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace halvik::log {
namespace {

// A moment given in local time, plus milliseconds.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s,
                                                int ms) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(LogFormatterTest, OneLineOfTimeLevelAndMessage) {
    LogFormatter f;
    // Single digits show the zero padding. Adding 955 ms to these 45 gives a full second, so the
    // later case must roll over to 07:08:10.000.
    const auto t = localTime(2024, 3, 5, 7, 8, 9, 45);
    EXPECT_EQ(f.format({t, Level::Info, "hello", {}}), "2024-03-05 07:08:09.045 [INFO] hello\n");
    // The cause is not printed; the message is written as it stands.
    EXPECT_EQ(f.format({t + std::chrono::milliseconds(955), Level::Severe, "a %s {0} %d\nb",
                        std::make_exception_ptr(std::runtime_error("boom"))}),
              "2024-03-05 07:08:10.000 [SEVERE] a %s {0} %d\nb\n");
    EXPECT_EQ(f.formatTime(localTime(1999, 12, 31, 23, 59, 59, 999)), "1999-12-31 23:59:59.999");
    EXPECT_EQ(f.formatTime(localTime(2024, 1, 1, 0, 0, 0, 7)), "2024-01-01 00:00:00.007");
}

TEST(LogFormatterTest, DefaultFormSpendsTwoLinesAndPrintsTheCause) {
    DefaultFormatter f;
    const auto t = localTime(2024, 3, 5, 17, 8, 9, 450);
    // An empty cause adds no third line.
    EXPECT_EQ(f.format({t, Level::Info, "hello", {}}),
              "2024-03-05 17:08:09.450 halvik\nINFO: hello\n");
    EXPECT_EQ(f.format({t, Level::Severe, "mqtt accept error",
                        std::make_exception_ptr(std::runtime_error("boom"))}),
              "2024-03-05 17:08:09.450 halvik\nSEVERE: mqtt accept error\nCaused by: boom\n");
    // A text cause is printed as given, an exception by its what() and an error code by its
    // message.
    EXPECT_EQ(f.format({t, Level::Severe, "x", std::string("bad thing")}),
              "2024-03-05 17:08:09.450 halvik\nSEVERE: x\nCaused by: bad thing\n");
    EXPECT_EQ(f.format({t, Level::Severe, "x", std::make_error_code(std::errc::connection_reset)}),
              "2024-03-05 17:08:09.450 halvik\nSEVERE: x\nCaused by: Connection reset by peer\n");
}

}  // namespace
}  // namespace halvik::log
