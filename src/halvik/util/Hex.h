#pragma once
// Hexadecimal digits, for every text the node writes in hex.

#include <cstdint>
#include <span>
#include <string>

namespace halvik {

enum class HexCase { Lower, Upper };

inline char hexDigit(unsigned value, HexCase letters = HexCase::Lower) {
    return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Appends two digits per byte.
inline void appendHex(std::string& out, std::span<const uint8_t> bytes,
                      HexCase letters = HexCase::Lower) {
    for (uint8_t b : bytes) {
        out += hexDigit(b >> 4, letters);
        out += hexDigit(b, letters);
    }
}

}  // namespace halvik
