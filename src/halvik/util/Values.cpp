/*
 * Gives values their hash and text forms. The text hash steps through decodeUtf8, so ill-formed
 * input still hashes, while shared byte arrays print by address, in line with their equality by
 * identity. TextForm opens the bracket in its constructor, and str() closes it on a copy, so
 * fields can still follow.
 */
#include "halvik/util/Values.h"

#include <chrono>
#include <cstdio>

#include "halvik/util/Hex.h"
#include "halvik/util/Utf8.h"

namespace halvik {

int32_t textHash(std::string_view utf8) {
    // Unsigned, so that overflow wraps instead of being undefined.
    uint32_t h = 0;
    for (size_t i = 0; i < utf8.size();) {
        const Utf8Step step = decodeUtf8(utf8, i);
        i += step.length;
        uint32_t cp = step.codePoint;
        // Above U+FFFF a character counts as two surrogates: U+1F600 leaves 0xF600, which gives
        // D83D and then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            h = h * 31u + (0xD800u + (cp >> 10));
            h = h * 31u + (0xDC00u + (cp & 0x3FFu));
        } else {
            h = h * 31u + cp;
        }
    }
    return static_cast<int32_t>(h);
}

int32_t identityHash(const void* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    // Mixes the upper half of a 64-bit address into the lower, which alone survives the cast.
    return static_cast<int32_t>(v ^ (v >> 32));
}

std::string identityText(const char* kind, const void* p) {
    if (p == nullptr)
        return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s@%llx", kind,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::string hexText(const SharedBytes& bytes) {
    std::string out;
    // A null pointer gives the same empty text as an empty array.
    if (!bytes)
        return out;
    out.reserve(bytes->size() * 2);
    appendHex(out, *bytes);
    return out;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string toText(const SharedBytes& b) {
    return identityText("Bytes", b.get());
}

TextForm::TextForm(std::string_view name) : out_(name) {
    out_ += '[';
}

TextForm& TextForm::field(std::string_view name, std::string_view value) {
    if (!first_)
        out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += '=';
    out_ += value;
    return *this;
}

}  // namespace halvik
