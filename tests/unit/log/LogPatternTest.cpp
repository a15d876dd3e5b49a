/*
 * Checks how log messages are built from patterns and from texts that clients supply. Arguments
 * are escaped as they are filled in, so control characters in them cannot break or forge a log
 * line. The logger's info and error helpers are then run on a recording logger, to see that they
 * fill patterns the same way and respect the level.
 */
#include "halvik/log/LogPattern.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvik/log/Logger.h"

namespace halvik::log {
namespace {

using namespace std::string_literals;

TEST(LogPatternTest, EscapesControlCharactersOfClientTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/topic + # é", "plain/topic + # é"},
        {"a\r\n2024-01-01 00:00:00.000 [INFO] forged",
         "a\\r\\n2024-01-01 00:00:00.000 [INFO] forged"},
        {"\t", "\\t"},
        {"\0\x01\x1b[31m\x1f"s, "\\x00\\x01\\x1b[31m\\x1f"},
        {"\x7f \\n", "\x7f \\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(escapeClientText(in), out);
}

TEST(LogPatternTest, FillsPrintfPatternsWithEscapedArguments) {
    const std::string id = "dev\n1";
    const std::optional<std::string> none;
    const std::optional<std::string> topic = "a/b\r";
    // A null pointer and an empty optional both print as "null".
    const char* nullText = nullptr;
    EXPECT_EQ(fillPattern("read pub  %s %s %s %d %s ", id, "/127.0.0.1", topic, 1, none),
              "read pub  dev\\n1 /127.0.0.1 a/b\\r 1 null ");
    // %s also takes a bool, and %d a negative 64-bit number.
    EXPECT_EQ(fillPattern("%s|%s|%d|%s", std::string_view("x\ty"), nullText, int64_t{-5}, true),
              "x\\ty|null|-5|true");
    // Client texts are arguments, never patterns: their percent signs stay.
    EXPECT_EQ(fillPattern("client %s", "%s%n{0}"), "client %s%n{0}");
    EXPECT_EQ(fillPattern("no arguments %%"), "no arguments %");
    // A pattern that does not fit its arguments is kept, with a note.
    EXPECT_EQ(fillPattern("qos %d", "x"), "qos %d [log arguments do not fit the pattern]");
    EXPECT_EQ(fillPattern("%s %s", "x"), "%s %s [log arguments do not fit the pattern]");
}

// A logger that records what reaches it, with a switch for Info.
class RecordingLogger : public Logger {
public:
    bool infoOn = true;
    std::vector<std::string> infos, errors;
    void printInfo(std::string m) override { infos.push_back(std::move(m)); }
    void printError(std::string m, LogCause) override { errors.push_back(std::move(m)); }
    void printInfoSync(std::string m) override { infos.push_back(std::move(m)); }
    // The print methods here record without looking at the level, so a dropped line must have been
    // stopped in the helper.
    bool enabled(Level level) const override { return level == Level::Severe || infoOn; }
};

TEST(LogPatternTest, LoggerHelpersSkipLinesThatTheLevelDrops) {
    RecordingLogger logger;
    logger.info("sub %s %s", "c\n1", std::optional<std::string>());
    logger.error("close %s", "c1");
    // Turns off Info alone; the error after it must still arrive.
    logger.infoOn = false;
    logger.info("never %s", "built");
    logger.error("still %d", 2);
    EXPECT_EQ(logger.infos, std::vector<std::string>{"sub c\\n1 null"});
    EXPECT_EQ(logger.errors, (std::vector<std::string>{"close c1", "still 2"}));
}

}  // namespace
}  // namespace halvik::log
