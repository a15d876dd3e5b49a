/*
 * Checks the start-up banner from its stored resource to the logged lines. The resource must equal
 * the text file in the source tree byte for byte, and printing splits it and logs each line
 * through the synchronous call. A recording logger stands in for the real one and keeps the lines
 * in order.
 */
#include "halvik/log/Banner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "halvik/log/Resources.h"
#include "support/TempDir.h"

namespace halvik::log {
namespace {

// Fails the test if a banner line takes one of the queued calls, and reports each level as enabled
// so that none is skipped.
class SyncRecorder : public Logger {
public:
    std::vector<std::string> lines;
    void printInfo(std::string) override { ADD_FAILURE() << "banner lines are synchronous"; }
    void printError(std::string, LogCause) override { ADD_FAILURE(); }
    void printInfoSync(std::string m) override { lines.push_back(std::move(m)); }
    bool enabled(Level) const override { return true; }
};

TEST(BannerTest, ResourceIsTheBannerFileOfTheSources) {
    const auto source =
        std::filesystem::path(__FILE__).parent_path() / "../../../src/halvik/log/banner.txt";
    const auto resource = findResource("/banner.txt");
    ASSERT_TRUE(resource);
    EXPECT_EQ(*resource, test::readBytes(source));
    // The leading slash is part of the name.
    EXPECT_FALSE(findResource("banner.txt"));
}

TEST(BannerTest, SixLinesOfAsciiArtLoggedOneByOne) {
    SyncRecorder logger;
    printBanner(logger);
    ASSERT_EQ(logger.lines.size(), 6u);
    size_t widest = 0;
    for (const std::string& line : logger.lines) {
        widest = std::max(widest, line.size());
        for (char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }
    EXPECT_GE(widest, 55u);
    EXPECT_LE(widest, 60u);
    EXPECT_NE(findResource("/banner.txt")->back(), '\n');
}

TEST(BannerTest, LinesEndAtLfCrOrCrLf) {
    SyncRecorder logger;
    // CR LF counts as one break, while two line feeds in a row leave an empty line between "d" and
    // "e".
    printBannerText(logger, "a\nb\rc\r\nd\n\ne");
    EXPECT_EQ(logger.lines, (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));

    SyncRecorder none;
    printBanner(none, "/no-such-resource.txt");
    // Empty text gives no line at all, not one empty line.
    printBannerText(none, "");
    EXPECT_TRUE(none.lines.empty());
}

}  // namespace
}  // namespace halvik::log
