#pragma once
// Builders for PROXY header bytes in the parser and handler tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace halvik::proxy::header_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes u16(size_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// 12-byte signature, version/command, family/protocol, length, then the body.
inline Bytes v2(uint8_t verCmd, uint8_t famProto, const Bytes& body) {
    Bytes sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    return cat({sig, {verCmd, famProto}, u16(body.size()), body});
}

inline Bytes tlv(uint8_t type, const Bytes& value) {
    return cat({{type}, u16(value.size()), value});
}

}  // namespace halvik::proxy::header_bytes
