#include "halvik/codec/Utf8.h"

#include <cstdint>
#include <cstring>

namespace halvik::codec {

namespace {
constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
}  // namespace

Utf8Check checkMqttUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    auto inRange = [&](size_t k, uint8_t lo, uint8_t hi) {
        return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
    };
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            // ASCII runs go eight bytes at a time.
            uint64_t w;
            if (i + 8 <= n && (std::memcpy(&w, p + i, 8), (w & kHighBits) == 0)) {
                if ((w - kLowBits) & ~w & kHighBits)
                    return Utf8Check::NullCharacter;
                i += 8;
                continue;
            }
            if (b == 0)
                return Utf8Check::NullCharacter;
            ++i;
            continue;
        }
        // Second-byte ranges exclude overlong forms, surrogates and values above U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            if (!inRange(1, 0x80, 0xBF))
                return Utf8Check::IllFormed;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
            const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
            if (!inRange(1, lo, hi) || !inRange(2, 0x80, 0xBF))
                return Utf8Check::IllFormed;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
            const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
            if (!inRange(1, lo, hi) || !inRange(2, 0x80, 0xBF) || !inRange(3, 0x80, 0xBF))
                return Utf8Check::IllFormed;
            i += 4;
        } else {
            return Utf8Check::IllFormed;
        }
    }
    return Utf8Check::Ok;
}

size_t codePointCount(std::string_view s) {
    size_t count = 0;
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

}  // namespace halvik::codec
