#pragma once
// PROXY protocol header parser, versions 1 (text) and 2 (binary). Pure: it
// sees bytes and returns a result, it never touches a socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvik::proxy {

// A version 1 line is at most 107 bytes, CRLF included.
inline constexpr size_t kMaxV1HeaderSize = 107;
// A version 2 header is 16 fixed bytes plus at most 65535 bytes of addresses and TLVs.
inline constexpr size_t kMaxV2HeaderSize = 16 + 65535;

// TLV types of version 2 headers that the node reads.
inline constexpr uint8_t kTlvAlpn = 0x01;
inline constexpr uint8_t kTlvAuthority = 0x02;
inline constexpr uint8_t kTlvSsl = 0x20;
inline constexpr uint8_t kTlvSslVersion = 0x21;
inline constexpr uint8_t kTlvSslCn = 0x22;

enum class Command { Local, Proxy };
enum class AddressFamily { Unspecified, Inet, Inet6, Unix };
enum class TransportProtocol { Unspecified, Stream, Dgram };

// One TLV; value points into the header's own copy of its bytes.
struct Tlv {
    uint8_t type = 0;
    std::span<const uint8_t> value;
};

struct ProxyHeader {
    int version = 0;  // 1 or 2
    Command command = Command::Proxy;
    AddressFamily family = AddressFamily::Unspecified;
    TransportProtocol protocol = TransportProtocol::Unspecified;
    // Absent for version 1 UNKNOWN, version 2 LOCAL and the unspecified family.
    // IPv4 as dotted quad, IPv6 (version 2) as eight lower-case hex groups without
    // "::" shortening; version 1 keeps the text of the line; UNIX as the path.
    std::optional<std::string> sourceAddress;
    std::optional<std::string> destinationAddress;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // In header order; the TLVs inside a PP2_TYPE_SSL value follow right after it.
    std::vector<Tlv> tlvs;
    // The header bytes that the TLV values point into (shared, so copies stay valid).
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

enum class ParseStatus { Done, NeedMore, Invalid };

struct ParseResult {
    ParseStatus status = ParseStatus::NeedMore;
    ProxyHeader header;   // set when Done
    size_t consumed = 0;  // when Done: bytes of the input that belong to the header
    std::string reason;   // when Invalid
};

// Parses a header at the start of input (all bytes received so far). NeedMore
// while input is a proper prefix of a header that can still be valid.
ParseResult parseHeader(std::span<const uint8_t> input, size_t maxV2HeaderSize = kMaxV2HeaderSize);

// Incremental form: feed the bytes of each read. When Done, consumed counts the
// bytes of the last chunk that belong to the header; the rest of that chunk is
// the next layer's. Holds at most one header's worth of bytes.
class ProxyParser {
public:
    explicit ProxyParser(size_t maxV2HeaderSize = kMaxV2HeaderSize);
    ParseResult feed(std::span<const uint8_t> chunk);

private:
    size_t maxV2HeaderSize_;
    std::vector<uint8_t> buffer_;
    bool finished_ = false;
};

}  // namespace halvik::proxy
