/*
 * Decodes UTF-8 one sequence per call. The lead byte fixes the length and the second byte's range,
 * and each later byte adds six bits. The check and the replacement walk a text by adding each
 * step's length, which is at least 1 even on a failure, so both loops end.
 */
#include "halvik/util/Utf8.h"

namespace halvik {

Utf8Step decodeUtf8(std::span<const uint8_t> s, size_t i) {
    const uint8_t b = s[i];
    if (b < 0x80)
        return {b, 1, true};
    size_t length;
    char32_t cp;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the ill-formed case.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        cp = b & 0x0Fu;
        if (b == 0xE0)
            lo = 0xA0;
        if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        cp = b & 0x07u;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;
    } else {
        return {U'\uFFFD', 1, false};
    }
    size_t k = 1;
    for (; k < length && i + k < s.size(); ++k) {
        const uint8_t c = s[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF))
            break;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // E2 82 at the end of the text stops with k = 2 and is one failure; E0 80 stops with k = 1, so
    // 80 is then decoded by itself and fails again.
    if (k < length)
        return {U'\uFFFD', k, false};
    return {cp, length, true};
}

bool isWellFormedUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Utf8Step step = decodeUtf8(s, i);
        if (!step.wellFormed)
            return false;
        i += step.length;
    }
    return true;
}

std::string replaceIllFormedUtf8(std::span<const uint8_t> s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a first estimate: one bad byte grows to three.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Step step = decodeUtf8(s, i);
        if (step.wellFormed)
            out.append(reinterpret_cast<const char*>(s.data() + i), step.length);
        else
            out += kReplacement;
        i += step.length;
    }
    return out;
}

}  // namespace halvik
