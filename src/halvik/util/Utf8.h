#pragma once
// The node's one UTF-8 decoder. Well-formed means no overlong forms, no
// surrogates and nothing above U+10FFFF. An ill-formed sequence is reported with
// the length of its maximal subpart (the longest prefix that could still have
// become a valid sequence, at least one byte), so that replacing each one by
// U+FFFD gives the usual substitution.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvik {

struct Utf8Step {
    char32_t codePoint;  // U+FFFD when ill-formed
    size_t length;       // bytes consumed, at least 1
    bool wellFormed;
};

// Decodes the sequence that starts at s[i] (i < s.size()).
Utf8Step decodeUtf8(std::span<const uint8_t> s, size_t i);
inline Utf8Step decodeUtf8(std::string_view s, size_t i) {
    return decodeUtf8(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), i);
}

bool isWellFormedUtf8(std::string_view s);

// The text with each ill-formed sequence replaced by U+FFFD.
std::string replaceIllFormedUtf8(std::span<const uint8_t> s);

}  // namespace halvik
