/*
 * Drives the logger from outside and compares what it wrote, either to a captured console stream
 * or to log files in a temporary directory. Most tests build the logger in an inner scope, log a
 * few lines, and read the output only after the scope ends, because destruction is what brings the
 * queued lines out. The synchronous call and the byte counter are checked while the logger still
 * lives. A gated stream buffer holds the writer thread in its first write, which makes the queue
 * bounds testable without timing. Times are checked for shape and then cut off, so the expected
 * texts are constant.
 */
#include "halvik/log/AsyncLogger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>

#include "halvik/log/Banner.h"
#include "support/TempDir.h"

namespace halvik::log {
namespace {

using config::LogConfig;

LogConfig logConfig(std::optional<std::string> level, bool persisted) {
    return LogConfig({.level = std::move(level), .persisted = persisted});
}

// The line feed is dropped and a final one adds no empty line, so "a\nb\n" gives two entries and
// an empty text gives none. A message with a line feed inside counts as two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines without their time: what follows "yyyy-MM-dd HH:mm:ss.SSS ".
std::vector<std::string> untimed(const std::string& text) {
    static const std::regex time(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    std::vector<std::string> out;
    for (const std::string& line : linesOf(text)) {
        // A bad time is reported without stopping, since a fatal assertion cannot be used in a
        // function that returns a value. The length check below keeps substr from throwing on a
        // line shorter than the 24 characters of time and space.
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        out.push_back(line.size() >= 24 ? line.substr(24) : line);
    }
    return out;
}

TEST(AsyncLoggerTest, LinesInTheNodeFormatInCallOrder) {
    std::ostringstream out;
    {
        // The stream is declared outside the scope and so outlives the logger. Reading it after
        // the closing brace avoids a race with the writer thread.
        AsyncLogger logger(logConfig("INFO", false), {.console = &out});
        logger.printInfo("first");
        // The text of the exception must not show up in this format: the line ends after the
        // message, and the total of 1003 lines leaves no room for an extra one.
        logger.printError("mqtt accept error", std::make_exception_ptr(std::runtime_error("x")));
        logger.printInfo("a %s {0} %d %n");
        for (int i = 0; i < 1000; ++i)
            logger.printInfo(std::to_string(i));
    }
    const auto lines = untimed(out.str());
    ASSERT_EQ(lines.size(), 1003u);
    EXPECT_EQ(lines[0], "[INFO] first");
    EXPECT_EQ(lines[1], "[SEVERE] mqtt accept error");
    EXPECT_EQ(lines[2], "[INFO] a %s {0} %d %n");
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(lines[3 + i], "[INFO] " + std::to_string(i));
}

TEST(AsyncLoggerTest, LevelTable) {
    struct Case {
        std::string level;
        bool info;
    };
    // Only the all-lower and all-upper spellings switch informational lines on. Mixed case, other
    // words and the empty text all leave errors alone enabled.
    const Case cases[] = {{"info", true},  {"INFO", true},  {"debug", true}, {"DEBUG", true},
                          {"Info", false}, {"warn", false}, {"", false},     {"Debug", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(thresholdOf(c.level) != Level::Severe, c.info) << c.level;
        std::ostringstream out;
        {
            AsyncLogger logger(logConfig(c.level, false), {.console = &out});
            EXPECT_EQ(logger.enabled(Level::Info), c.info) << c.level;
            EXPECT_TRUE(logger.enabled(Level::Severe));
            // The console keeps its informational threshold even with "debug".
            EXPECT_FALSE(logger.enabled(Level::Debug));
            printBanner(logger);
            logger.printInfo("info line");
            logger.printError("error line");
        }
        std::vector<std::string> expected;
        // The banner's wording is not compared, only that it makes six lines at the informational
        // level; at a severe threshold it must print nothing.
        if (c.info)
            expected.insert(expected.end(), 6, "[INFO] ");  // the banner
        if (c.info)
            expected.push_back("[INFO] info line");
        expected.push_back("[SEVERE] error line");
        auto lines = untimed(out.str());
        // Cuts each banner line to the seven characters of "[INFO] " so that it equals the
        // placeholder. The size check keeps a short output from being indexed past its end, and
        // the comparison then reports it.
        for (size_t i = 0; i < lines.size() && c.info && i < 6; ++i)
            lines[i].resize(7);
        EXPECT_EQ(lines, expected) << c.level;
    }
}

TEST(AsyncLoggerTest, AbsentLogOrLevelKeepsTheDefaultSetUp) {
    // Both an absent configuration and one without a level select the default format. In the
    // second case asking for persisted logs changes nothing: the lines still reach the console.
    for (const std::optional<LogConfig>& config :
         {std::optional<LogConfig>(), std::optional<LogConfig>(logConfig(std::nullopt, true))}) {
        std::ostringstream out;
        {
            AsyncLogger logger(config, {.console = &out});
            EXPECT_TRUE(logger.enabled(Level::Info));
            logger.printInfo("hello");
            logger.printError("mqtt accept error",
                              std::make_exception_ptr(std::runtime_error("boom")));
        }
        const auto lines = linesOf(out.str());
        // The informational record takes two lines, a time line and its message; the error takes
        // three, as its cause is written too.
        ASSERT_EQ(lines.size(), 5u) << out.str();
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} halvik)")));
        EXPECT_EQ(lines[1], "INFO: hello");
        EXPECT_EQ(lines[3], "SEVERE: mqtt accept error");
        EXPECT_EQ(lines[4], "Caused by: boom");
    }
}

TEST(AsyncLoggerTest, PrintInfoSyncWritesBeforeReturning) {
    std::ostringstream out;
    AsyncLogger logger(logConfig("info", false), {.console = &out});
    // The stream is read while the logger is still alive, so this passes only if the line is
    // already written when the call returns.
    logger.printInfoSync("banner line");
    EXPECT_EQ(untimed(out.str()), std::vector<std::string>{"[INFO] banner line"});
    // A message is written as it stands, line feeds included.
    logger.printInfoSync("two\nlines");
    // The last 17 characters are 7 + 3 + 1 for the first line and 5 + 1 for the second. The second
    // line carries no time, which is why the time check is not used here.
    EXPECT_EQ(out.str().substr(out.str().size() - 17), "[INFO] two\nlines\n");
}

// A stream whose first write waits until the test opens the gate, so that the
// writer thread is held with a known number of lines behind it.
class GateBuf : public std::stringbuf {
public:
    void waitEntered() {
        std::unique_lock lock(m_);
        // The flag stays set, so a write that began before this call is not missed.
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        // The gate is never closed again: the held write goes on and later ones pass without
        // waiting.
        open_ = true;
        cv_.notify_all();
    }

protected:
    // Waiting releases the mutex, which lets the test thread call open() meanwhile. The bytes are
    // stored only after the gate opens, so nothing appears in the buffer while the writer is held.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::unique_lock lock(m_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
        }
        return std::stringbuf::xsputn(s, n);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

TEST(AsyncLoggerTest, FullQueueDropsAndCountsLines) {
    GateBuf buf;
    std::ostream out(&buf);
    {
        AsyncLogger logger(logConfig("INFO", false), {.console = &out, .queueCapacity = 4});
        // Once the writer has taken this line it no longer counts towards the capacity of 4, so
        // exactly four more fit and the next three are lost.
        logger.printInfo("held");
        buf.waitEntered();  // the writer has taken "held" and waits in the stream
        for (int i = 0; i < 4; ++i)
            logger.printInfo("queued " + std::to_string(i));
        // Errors get no preference over informational lines when the queue is full.
        for (int i = 0; i < 3; ++i)
            logger.printError("dropped " + std::to_string(i));
        // The gate must open before the scope ends: the logger cannot finish its remaining lines
        // while its writer is held in the stream.
        buf.open();
    }
    auto lines = untimed(buf.str());
    EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] held", "[INFO] queued 0", "[INFO] queued 1",
                                               "[INFO] queued 2", "[INFO] queued 3",
                                               "[SEVERE] 3 log lines dropped"}));
}

// The byte bound counts the line being written as well as the queued ones, and
// a line that does not fit is dropped while a shorter one after it still fits.
TEST(AsyncLoggerTest, QueueBoundedInBytesDropsAndCountsLines) {
    GateBuf buf;
    std::ostream out(&buf);
    {
        // Only the message text counts towards the bound, not the time or level: 40 + 40 + 20
        // makes exactly 100.
        AsyncLogger logger(logConfig("INFO", false), {.console = &out, .queueBytes = 100});
        logger.printInfo(std::string(40, 'h'));
        buf.waitEntered();
        logger.printInfo(std::string(40, 'a'));   // 80 bytes held
        logger.printInfo(std::string(40, 'b'));   // 120: dropped
        logger.printInfo(std::string(101, 'x'));  // larger than the bound: dropped
        logger.printInfo(std::string(20, 'c'));   // 100: fits exactly
        logger.printInfo("d");                    // 101: dropped
        buf.open();
    }
    auto lines = untimed(buf.str());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[INFO] " + std::string(40, 'h'), "[INFO] " + std::string(40, 'a'),
                         "[INFO] " + std::string(20, 'c'), "[SEVERE] 3 log lines dropped"}));
}

// Written lines give their bytes back: a bound that holds one line at a time
// takes any number of lines logged one after the other.
TEST(AsyncLoggerTest, ByteBoundFreesWrittenLines) {
    std::ostringstream out;
    {
        // Two messages of 60 bytes would make 120, over the bound of 64, so each one fits only
        // after the bytes of the one before were given back.
        AsyncLogger logger(logConfig("INFO", false), {.console = &out, .queueBytes = 64});
        for (int i = 0; i < 20; ++i) {
            logger.printInfo(std::string(60, 'a'));
            // The number of turns is limited so that a count that never falls to zero fails the
            // assertion below rather than hanging the test.
            for (int spin = 0; spin < 1000000 && logger.queuedBytes() > 0; ++spin)
                std::this_thread::yield();
            ASSERT_EQ(logger.queuedBytes(), 0u) << i;
        }
    }
    const auto lines = untimed(out.str());
    EXPECT_EQ(lines, std::vector<std::string>(20, "[INFO] " + std::string(60, 'a')));
}

class LogFilesTest : public ::testing::Test {
protected:
    // The folder exists before any logger does, so tests can put earlier log files in it.
    void SetUp() override { std::filesystem::create_directory(dir / "logs"); }

    std::string file(int g) {
        return test::readBytes(dir / ("logs/Halvik-" + std::to_string(g) + ".log"));
    }
    bool exists(int g) {
        return std::filesystem::exists(dir / ("logs/Halvik-" + std::to_string(g) + ".log"));
    }
    // The options point at the fixture's own stream, so a test can also check that persisted lines
    // leave the console empty.
    LogOptions options(uint64_t limit, int count) {
        return {.baseDir = dir.path(), .console = &console, .fileLimit = limit, .fileCount = count};
    }

    test::TempDir dir;
    std::ostringstream console;
};

TEST_F(LogFilesTest, PersistedLinesGoToGenerationZeroAndAppendAcrossRestarts) {
    test::writeBytes(dir / "logs/Halvik-0.log", "earlier\n");
    {
        AsyncLogger logger(logConfig("debug", true), options(RotatingFileHandler::kLimit, 20));
        EXPECT_TRUE(logger.enabled(Level::Debug));  // the file handler lets everything through
        logger.printInfo("one");
    }
    {
        AsyncLogger logger(logConfig("INFO", true), options(RotatingFileHandler::kLimit, 20));
        // The cause is not written to the file either: the line ends after "two", and the file
        // holds three lines in all.
        logger.printError("two", "cause");
    }
    const auto lines = linesOf(file(0));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    // The time is 23 characters long, so the rest starts with the space before the level.
    EXPECT_EQ(lines[1].substr(23), " [INFO] one");
    EXPECT_EQ(lines[2].substr(23), " [SEVERE] two");
    EXPECT_EQ(console.str(), "");
    EXPECT_FALSE(exists(1));
}

TEST_F(LogFilesTest, SetShiftsAfterTheLineThatReachesTheLimit) {
    // Every line is 24 + 7 + 19 + 1 = 51 bytes; two lines reach the limit.
    {
        // With lines a to g, the set shifts after b, d and f. The third shift pushes out the file
        // with a and b, leaving c and d in generation 2, e and f in 1, and g alone in 0.
        AsyncLogger logger(logConfig("INFO", true), options(100, 3));
        for (int i = 0; i < 7; ++i)
            logger.printInfoSync("message number " + std::string(4, char('a' + i)));
    }
    auto texts = [&](int g) {
        std::vector<std::string> out;
        // Skips 24 characters of time and space and 7 of level.
        for (const std::string& l : linesOf(file(g)))
            out.push_back(l.substr(31));
        return out;
    };
    EXPECT_EQ(texts(0), std::vector<std::string>{"message number gggg"});
    EXPECT_EQ(texts(1), (std::vector<std::string>{"message number eeee", "message number ffff"}));
    EXPECT_EQ(texts(2), (std::vector<std::string>{"message number cccc", "message number dddd"}));
    EXPECT_FALSE(exists(3));  // the oldest generation was deleted
    // The line that crosses the limit is written whole, so a file can end up larger than the
    // limit: 2 * 51 = 102 against 100.
    EXPECT_EQ(file(1).size(), 102u);
}

TEST_F(LogFilesTest, GenerationZeroOverTheLimitShiftsAfterTheFirstLine) {
    // These 201 bytes are already over the limit of 100, yet opening the file does not shift it.
    // The size counts only after a write, so "first" still joins the old content and "second"
    // starts a new file.
    test::writeBytes(dir / "logs/Halvik-0.log", std::string(200, 'x') + "\n");
    {
        AsyncLogger logger(logConfig("INFO", true), options(100, 20));
        logger.printInfo("first");
        logger.printInfo("second");
    }
    EXPECT_EQ(file(1).substr(0, 201), std::string(200, 'x') + "\n");
    EXPECT_EQ(linesOf(file(1)).back().substr(23), " [INFO] first");
    EXPECT_EQ(linesOf(file(0)).size(), 1u);
    EXPECT_EQ(linesOf(file(0))[0].substr(23), " [INFO] second");
}

TEST(AsyncLoggerTest, MissingLogsFolderIsCreated) {
    // The fixture is not used here because it would create the folder beforehand.
    test::TempDir dir;  // no "logs" in it
    std::ostringstream console;
    {
        AsyncLogger logger(logConfig("INFO", true), {.baseDir = dir.path(), .console = &console});
        logger.printInfo("into the file");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
    const auto lines = untimed(test::readBytes(dir / "logs/Halvik-0.log"));
    EXPECT_EQ(lines, std::vector<std::string>{"[INFO] into the file"});
    EXPECT_EQ(console.str(), "");
}

// When the file set cannot be used, one error line says why and every later
// line goes to the console in the node's format.
TEST(AsyncLoggerTest, UnusableLogFileSaysWhyAndLogsToTheConsole) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string base;  // under the temporary directory
        std::string reason;
    };
    // The first two cases fail on opening the file, the third on creating the folder: "logs"
    // itself is created when missing, but not the base directory above it. The reasons name paths
    // relative to that base.
    const Case cases[] = {
        {"logs is a file", [](const auto& d) { test::writeBytes(d / "logs", "x"); }, "",
         "logs/Halvik-0.log cannot be opened (Not a directory)"},
        {"the file is a directory",
         [](const auto& d) { std::filesystem::create_directories(d / "logs/Halvik-0.log"); }, "",
         "logs/Halvik-0.log cannot be opened (Is a directory)"},
        {"no base directory", [](const auto&) {}, "absent",
         "logs cannot be created (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.prepare(dir.path());
        std::ostringstream console;
        {
            AsyncLogger logger(logConfig("INFO", true),
                               {.baseDir = dir / c.base, .console = &console});
            EXPECT_TRUE(logger.enabled(Level::Info));
            logger.printInfoSync("sync");
            logger.printInfo("info");
            logger.printError("error", "cause");
            // Unlike printInfo, which leaves percent signs as they are, this call fills in its
            // arguments.
            logger.info("client %s", "c1");
        }
        // The reason comes first, ahead even of the synchronous line, and appears once however
        // many lines follow.
        EXPECT_EQ(untimed(console.str()),
                  (std::vector<std::string>{
                      "[SEVERE] " + c.reason + "; logging to standard error instead", "[INFO] sync",
                      "[INFO] info", "[SEVERE] error", "[INFO] client c1"}));
    }
}

}  // namespace
}  // namespace halvik::log
