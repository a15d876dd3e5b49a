#include "halvik/util/Values.h"

#include <chrono>
#include <cstdio>

namespace halvik {

namespace {

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i. Malformed sequences yield U+FFFD and consume one byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    auto cont = [&](size_t k) {
        return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F);
    };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        uint32_t cp = ((b0 & 0x1Fu) << 6) | at(1);
        i += 2;
        return cp;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        uint32_t cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            i += 3;
            return cp;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        uint32_t cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            i += 4;
            return cp;
        }
    }
    i += 1;
    return 0xFFFD;
}

}  // namespace

int32_t textHash(std::string_view utf8) {
    uint32_t h = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = nextCodePoint(utf8, i);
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
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    if (!bytes)
        return out;
    out.reserve(bytes->size() * 2);
    for (uint8_t b : *bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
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
