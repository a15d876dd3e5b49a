// When the trimmer gives memory back: once per closesPerTrim closed
// connections, counted from the last trim, however many checks come between.

#include "halvik/MemoryTrimmer.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

TEST(MemoryTrimmerTest, TrimsOncePerBatchOfClosedConnections) {
    int trims = 0;
    MemoryTrimmer trimmer(10, std::chrono::hours(1), [&] { ++trims; });
    EXPECT_FALSE(trimmer.check());  // nothing closed yet
    for (int i = 0; i < 9; ++i)
        trimmer.connectionClosed();
    EXPECT_FALSE(trimmer.check());
    trimmer.connectionClosed();
    EXPECT_TRUE(trimmer.check());
    EXPECT_FALSE(trimmer.check());  // counted from the last trim
    for (int i = 0; i < 25; ++i)
        trimmer.connectionClosed();
    EXPECT_TRUE(trimmer.check());  // a big storm is one trim
    EXPECT_FALSE(trimmer.check());
    EXPECT_EQ(trims, 2);
    EXPECT_EQ(trimmer.trims(), 2u);
}

TEST(MemoryTrimmerTest, ThreadChecksUntilStopped) {
    std::atomic<int> trims{0};
    MemoryTrimmer trimmer(1, std::chrono::milliseconds(1), [&] { ++trims; });
    trimmer.start();
    trimmer.connectionClosed();
    for (int spin = 0; spin < 100000 && trims.load() == 0; ++spin)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(trims.load(), 1);
    trimmer.stop();
    trimmer.connectionClosed();
    trimmer.start();  // a stopped trimmer stays stopped
    trimmer.stop();
    EXPECT_EQ(trims.load(), 1);
}

}  // namespace
}  // namespace halvik
