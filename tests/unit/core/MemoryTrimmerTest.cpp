// When the trimmer gives memory back: once per closesPerTrim closed
// connections, counted from the last trim, however many checks come between; and
// when the unused resident memory has grown past what the last trim left.

#include "halvik/MemoryTrimmer.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvik {
namespace {

// A process whose memory never changes: only closed connections trim.
MemoryTrimmer::Usage flat() {
    return {100, 100};
}

TEST(MemoryTrimmerTest, TrimsOncePerBatchOfClosedConnections) {
    int trims = 0;
    MemoryTrimmer trimmer(
        10, std::chrono::hours(1), [&] { ++trims; }, flat);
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

TEST(MemoryTrimmerTest, TrimsWhenTheUnusedResidentMemoryGrows) {
    constexpr size_t MiB = 1024 * 1024;
    constexpr size_t step = MemoryTrimmer::kSlackPerTrim;
    // Each check reads the usage once, and once more after a trim.
    struct Case {
        const char* what;
        std::vector<size_t> slack;  // MiB, per read
        std::vector<bool> trimmed;  // per check
    };
    const std::vector<Case> cases = {
        {"below the step: no trim", {10, step / MiB - 1}, {false, false}},
        {"a flood ends: one trim, none while what is left stays",
         {step / MiB, 5, 5, 30},
         {true, false, false}},
        {"what a trim cannot give back is not asked for again",
         {step / MiB + 40, step / MiB, step / MiB + 10},
         {true, false}},
        {"used again, then freed again: counted from the low point",
         {step / MiB, 40, 0, step / MiB, 1},
         {true, false, true}},
    };
    for (const Case& c : cases) {
        size_t read = 0;
        int trims = 0;
        MemoryTrimmer trimmer(
            1000, std::chrono::hours(1), [&] { ++trims; },
            [&] {
                const size_t slack = c.slack.at(read++) * MiB;
                return MemoryTrimmer::Usage{100 * MiB + slack, 100 * MiB};
            });
        std::vector<bool> trimmed;
        for (size_t i = 0; i < c.trimmed.size(); ++i)
            trimmed.push_back(trimmer.check());
        EXPECT_EQ(trimmed, c.trimmed) << c.what;
        EXPECT_EQ(read, c.slack.size()) << c.what;
    }
}

// While the resident memory stays below what the last trim left plus the step, the
// slack cannot have grown past it either: what is in use is not read at all.
TEST(MemoryTrimmerTest, ReadsWhatIsInUseOnlyWhenTheResidentMemoryCouldHoldTheStep) {
    constexpr size_t MiB = 1024 * 1024;
    constexpr size_t step = MemoryTrimmer::kSlackPerTrim;
    size_t resident = 10 * MiB;
    int usageReads = 0;
    int trims = 0;
    MemoryTrimmer trimmer(
        1000, std::chrono::hours(1), [&] { ++trims; },
        [&] {
            ++usageReads;
            return MemoryTrimmer::Usage{resident, 2 * MiB};
        },
        [&] { return resident; });
    EXPECT_FALSE(trimmer.check());
    EXPECT_EQ(usageReads, 0);
    resident = step + 20 * MiB;  // a flood: the slack is past the step
    EXPECT_TRUE(trimmer.check());
    EXPECT_EQ(usageReads, 2);  // the check, and what the trim left
    EXPECT_EQ(trims, 1);
    resident = 30 * MiB;  // given back: nothing more is read
    EXPECT_FALSE(trimmer.check());
    EXPECT_FALSE(trimmer.check());
    EXPECT_EQ(usageReads, 2);
    // The low point counts: from 30 MiB, growing slack by the step trims again.
    resident = 30 * MiB + step + 2 * MiB;
    EXPECT_TRUE(trimmer.check());
    EXPECT_EQ(trims, 2);
}

TEST(MemoryTrimmerTest, ProcessUsageReadsThisProcess) {
    // The sanitizers' allocators report nothing in use; the resident size is always there.
    const MemoryTrimmer::Usage usage = MemoryTrimmer::processUsage();
    EXPECT_GT(usage.resident, 0u);
    EXPECT_GE(usage.resident, usage.slack());
}

TEST(MemoryTrimmerTest, ThreadChecksUntilStopped) {
    std::atomic<int> trims{0};
    MemoryTrimmer trimmer(
        1, std::chrono::milliseconds(1), [&] { ++trims; }, flat);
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
