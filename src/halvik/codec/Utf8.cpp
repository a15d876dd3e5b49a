/*
 * Checks text against MQTT's UTF-8 rules, refusing U+0000 and ill-formed sequences, and counts
 * code points. ASCII is handled here, while other sequences go to decodeUtf8 one at a time.
 */
#include "halvik/codec/Utf8.h"

#include <cstdint>
#include <cstring>

#include "halvik/util/Utf8.h"

namespace halvik::codec {

namespace {
constexpr uint64_t kLowBits = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
}  // namespace

Utf8Check checkMqttUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            // ASCII runs go eight bytes at a time.
            uint64_t w;
            if (i + 8 <= n && (std::memcpy(&w, p + i, 8), (w & kHighBits) == 0)) {
                // With all high bits clear, subtracting 1 from each byte sets a high bit only if
                // some byte was zero: 0x00 borrows and becomes 0xFF, while 0x01 becomes 0x00.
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
        const Utf8Step step = decodeUtf8(s, i);
        if (!step.wellFormed)
            return Utf8Check::IllFormed;
        i += step.length;
    }
    return Utf8Check::Ok;
}

size_t codePointCount(std::string_view s) {
    size_t count = 0;
    // Continuation bytes (10xxxxxx) are skipped, so the bytes C3 A9 count once. The result is
    // meaningful only for well-formed text.
    for (char c : s)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

}  // namespace halvik::codec
