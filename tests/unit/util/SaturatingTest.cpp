/*
 * Checks 64-bit arithmetic that clamps to the nearest limit instead of overflowing, using tables
 * of operands and expected results. Add and multiply run each row in both operand orders, so a row
 * is written once and also proves the result does not depend on order. The seconds conversion is
 * probed on both sides of the point where multiplying by 1000 stops fitting.
 */
#include "halvik/util/Saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace halvik {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Case {
    int64_t a;
    int64_t b;
    int64_t expected;
};

TEST(Saturating, Add) {
    const std::vector<Case> cases = {
        {1, 2, 3},
        {-5, 3, -2},
        {kMax, 0, kMax},
        {kMax - 1, 1, kMax},
        {kMax, 1, kMax},
        {kMax, kMax, kMax},
        {kMin, -1, kMin},
        {kMin, kMin, kMin},
        {kMin, kMax, -1},
        // A creation time near now plus a lifetime of the largest configurable size.
        {1'700'000'000'000, kMax, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.expected) << c.a << " + " << c.b;
        // Swapped operands reach overflow checks that may branch on the sign or size of one side
        // only.
        EXPECT_EQ(saturatingAdd(c.b, c.a), c.expected) << c.b << " + " << c.a;
    }
}

TEST(Saturating, Mul) {
    const std::vector<Case> cases = {
        {0, kMax, 0},
        {7, 6, 42},
        {-7, 6, -42},
        {kMax, 1, kMax},
        {kMax, -1, -kMax},
        {kMin, 1, kMin},
        {kMin, -1, kMax},  // the one product of a negation that overflows
        {kMax / 1000 + 1, 1000, kMax},
        {-(kMax / 1000) - 2, 1000, kMin},
        {-4, -kMax, kMax},
        {65535, 1500, 98'302'500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturatingMul(c.a, c.b), c.expected) << c.a << " * " << c.b;
        EXPECT_EQ(saturatingMul(c.b, c.a), c.expected) << c.b << " * " << c.a;
    }
}

TEST(Saturating, SecondsToMillis) {
    EXPECT_EQ(secondsToMillis(604800), 604'800'000);
    // The largest input that still fits: the exact product ends in 000, 807 below kMax, so it must
    // not be clamped. One second more passes kMax by 193 and saturates.
    EXPECT_EQ(secondsToMillis(kMax / 1000), kMax / 1000 * 1000);
    EXPECT_EQ(secondsToMillis(kMax / 1000 + 1), kMax);
    EXPECT_EQ(secondsToMillis(kMax), kMax);
    EXPECT_EQ(secondsToMillis(kMin), kMin);
    // Compiles only while the conversion stays usable in constant expressions.
    static_assert(secondsToMillis(2) == 2000);
}

}  // namespace
}  // namespace halvik
