#pragma once
// 64-bit arithmetic that stops at the ends of the range instead of wrapping, for
// durations and deadlines built from configured or client-sent values.

#include <cstdint>
#include <limits>

namespace halvik {

// a + b, held at INT64_MAX or INT64_MIN when the true sum lies beyond.
constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// a * b, held at INT64_MAX or INT64_MIN when the true product lies beyond.
constexpr int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                                  : std::numeric_limits<int64_t>::min();
    return product;
}

// Seconds as milliseconds, saturating.
constexpr int64_t secondsToMillis(int64_t seconds) {
    return saturatingMul(seconds, 1000);
}

}  // namespace halvik
