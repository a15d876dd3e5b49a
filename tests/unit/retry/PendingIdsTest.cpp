#include "halvik/retry/PendingIds.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace halvik {
namespace {

constexpr int32_t kMax = PendingIds::kMaxId;

// The first free id after `after` by walking every id, as a reference.
int32_t scanFree(const std::vector<bool>& taken, int32_t after) {
    for (int32_t i = 1; i <= kMax; ++i) {
        // Maps step i onto the ring 1 to kMax. After kMax, step 1 gives 1; after 41, it gives 42.
        // The id passed as after comes up last, at step kMax.
        const int32_t id = (after + i - 1 + kMax) % kMax + 1;
        if (!taken[id])
            return id;
    }
    // 0 is not a valid id, so it can stand for "none free".
    return 0;
}

TEST(PendingIds, TakeAndReleaseReportChangesOnly) {
    PendingIds ids;
    EXPECT_TRUE(ids.take(7));
    EXPECT_FALSE(ids.take(7));
    EXPECT_TRUE(ids.isTaken(7));
    for (int32_t outside : {0, -1, kMax + 1}) {
        EXPECT_FALSE(ids.take(outside)) << outside;
        EXPECT_FALSE(ids.isTaken(outside)) << outside;
        EXPECT_FALSE(ids.release(outside)) << outside;
    }
    EXPECT_FALSE(ids.release(8));
    EXPECT_FALSE(ids.release(4096 + 8));  // in a block never allocated
    EXPECT_EQ(ids.size(), 1);
    EXPECT_TRUE(ids.release(7));
    EXPECT_FALSE(ids.release(7));
    EXPECT_TRUE(ids.empty());
}

TEST(PendingIds, EmptySetCountsOnAndWraps) {
    PendingIds ids;
    EXPECT_EQ(ids.nextFree(0), 1);
    EXPECT_EQ(ids.nextFree(41), 42);
    EXPECT_EQ(ids.nextFree(kMax - 1), kMax);
    EXPECT_EQ(ids.nextFree(kMax), 1);
}

// Every id taken but one: the search finds it from anywhere, across word, block and
// wrap boundaries.
TEST(PendingIds, FindsTheOnlyFreeIdFromAnywhere) {
    // Values on both sides of multiples of 64 and 4096 (61440 is 15 * 4096), plus both ends of the
    // range.
    const int32_t lone[] = {1,    2,    63,    64,    65,    127,   4095,
                            4096, 4097, 32768, 61439, 61440, 65534, kMax};
    const int32_t starts[] = {0, 1, 62, 63, 64, 4095, 4096, 30000, 65534, kMax};
    for (int32_t free : lone) {
        PendingIds ids;
        for (int32_t id = 1; id <= kMax; ++id) {
            if (id != free) {
                ASSERT_TRUE(ids.take(id));
            }
        }
        for (int32_t after : starts)
            EXPECT_EQ(ids.nextFree(after), free) << "free " << free << " after " << after;
        ASSERT_TRUE(ids.take(free));
        for (int32_t after : starts)
            EXPECT_EQ(ids.nextFree(after), 0) << "all taken, after " << after;
        // Releasing one reopens it.
        const int32_t back = free == 1 ? kMax : free - 1;
        ASSERT_TRUE(ids.release(back));
        EXPECT_EQ(ids.nextFree(free), back);
    }
}

TEST(PendingIds, SkipsRunsOfTakenIdsAndWraps) {
    PendingIds ids;
    for (int32_t id = 100; id <= 9000; ++id)  // runs over two whole blocks
        ids.take(id);
    ids.take(kMax);
    ids.take(1);
    ids.take(2);
    EXPECT_EQ(ids.nextFree(99), 9001);
    EXPECT_EQ(ids.nextFree(150), 9001);
    // kMax, 1 and 2 are all taken, so the search wraps and keeps going to 3.
    EXPECT_EQ(ids.nextFree(kMax - 1), 3);
    EXPECT_EQ(ids.nextFree(kMax), 3);
}

// Random takes and releases, with whole blocks filled and emptied, against a reference.
// Also while held (emptied tables and a spare block kept), switched on and off.
TEST(PendingIds, AgreesWithAPlainScan) {
    for (const bool holding : {false, true}) {
        std::mt19937 rng(7);
        PendingIds ids;
        std::vector<bool> taken(kMax + 1, false);
        taken[0] = true;
        int32_t count = 0;
        for (int round = 0; round < 40; ++round) {
            ids.hold(holding && round % 5 != 4);
            // Alternate dense and sparse phases so blocks and words fill up and empty out.
            const bool dense = round % 4 < 2;
            const int32_t base = static_cast<int32_t>(rng() % kMax) + 1;
            const int32_t span = dense ? 9000 : kMax;
            for (int i = 0; i < 6000; ++i) {
                const int32_t id = dense ? (base + static_cast<int32_t>(rng() % span)) % kMax + 1
                                         : static_cast<int32_t>(rng() % kMax) + 1;
                const bool take = dense ? rng() % 8 != 0 : rng() % 2 == 0;
                if (take) {
                    ASSERT_EQ(ids.take(id), !taken[id]);
                    count += taken[id] ? 0 : 1;
                    taken[id] = true;
                } else {
                    ASSERT_EQ(ids.release(id), static_cast<bool>(taken[id]));
                    count -= taken[id] ? 1 : 0;
                    taken[id] = false;
                }
            }
            ASSERT_EQ(ids.size(), count);
            for (int probe = 0; probe < 300; ++probe) {
                const int32_t after = static_cast<int32_t>(rng() % (kMax + 1));
                ASSERT_EQ(ids.nextFree(after), scanFree(taken, after)) << "after " << after;
            }
        }
    }
}

}  // namespace
}  // namespace halvik
