/*
 * Picks the text or binary parser by the first byte, once the signature has arrived in full and
 * matches. The text parser judges its fields only when the line is complete, while the binary one
 * checks its version and family bytes as soon as they are there. A finished header owns a copy of
 * its bytes, and the TLV values are views into that copy. ProxyParser adds buffering across reads:
 * after NeedMore it parses the whole collected input again, and after Done or Invalid it takes no
 * more.
 */
#include "halvik/proxy/ProxyParser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "halvik/proxy/AddressText.h"

namespace halvik::proxy {
namespace {

constexpr std::array<uint8_t, 6> kV1Signature = {'P', 'R', 'O', 'X', 'Y', ' '};
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// 12 signature bytes, one for version and command, one for family and protocol, and two for the
// length.
constexpr size_t kV2FixedSize = 16;
constexpr size_t kUnixPathSize = 108;

ParseResult needMore() {
    return ParseResult{};
}

ParseResult invalid(std::string reason) {
    ParseResult r;
    r.status = ParseStatus::Invalid;
    r.reason = std::move(reason);
    return r;
}

// Big-endian: 0x01 0xBB gives 443. The caller must make sure that at + 1 lies inside b.
uint16_t readU16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

bool isPort(std::string_view s) {
    // Five digits keep v at 99999 or less, so it cannot overflow before the range check.
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

// Needs text that isPort has accepted, as it checks neither the digits nor the range.
uint16_t portValue(std::string_view s) {
    unsigned v = 0;
    for (char c : s)
        v = v * 10 + static_cast<unsigned>(c - '0');
    return static_cast<uint16_t>(v);
}

bool isAddress(int af, std::string_view s) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN)
        return false;
    // inet_pton needs a terminated string, which a string_view is not; the size check above leaves
    // at least one zero after the copied text.
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, s.data(), s.size());
    unsigned char out[sizeof(in6_addr)];
    return inet_pton(af, text, out) == 1;
}

// Version 1: "PROXY TCP4 src dst sport dport\r\n" or "PROXY UNKNOWN ...\r\n".
ParseResult parseV1(std::span<const uint8_t> input) {
    const size_t scan = std::min(input.size(), kMaxV1HeaderSize);
    size_t lineEnd = 0;  // index of '\r' of the CRLF
    bool complete = false;
    for (size_t i = 0; i < scan; ++i) {
        if (input[i] == '\n')
            return invalid("version 1 line feed without carriage return");
        if (input[i] == '\r') {
            // A CR at index 106 would put its LF at index 107, beyond the limit, so the line
            // counts as too long and is refused below.
            if (i + 1 >= kMaxV1HeaderSize)
                break;
            // The LF may still come with the next read.
            if (i + 1 >= input.size())
                return needMore();
            if (input[i + 1] != '\n')
                return invalid("version 1 carriage return without line feed");
            lineEnd = i;
            complete = true;
            break;
        }
    }
    if (!complete) {
        if (input.size() >= kMaxV1HeaderSize)
            return invalid("version 1 line longer than 107 bytes");
        return needMore();
    }

    std::string_view line(reinterpret_cast<const char*>(input.data()), lineEnd);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t sp = line.find(' ', start);
        // With no further space, npos as the length takes the rest of the line. Two spaces in a
        // row give an empty field, which for TCP4 and TCP6 fails either the field count or a later
        // check for empty text.
        fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos)
            break;
        start = sp + 1;
    }

    ParseResult r;
    r.status = ParseStatus::Done;
    r.consumed = lineEnd + 2;
    r.header.version = 1;
    r.header.command = Command::Proxy;
    r.header.bytes =
        std::make_shared<const std::vector<uint8_t>>(input.begin(), input.begin() + r.consumed);
    // Family, protocol, addresses and ports keep their defaults here.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN")
        return r;  // the rest of the line is ignored

    if (fields.size() < 2 || (fields[1] != "TCP4" && fields[1] != "TCP6"))
        return invalid("version 1 protocol is not TCP4, TCP6 or UNKNOWN");
    // The word PROXY, the protocol, two addresses and two ports make six.
    if (fields.size() != 6)
        return invalid("version 1 line needs four address fields");
    const bool v4 = fields[1] == "TCP4";
    const int af = v4 ? AF_INET : AF_INET6;
    if (!isAddress(af, fields[2]) || !isAddress(af, fields[3]))
        return invalid("version 1 address does not match its protocol");
    if (!isPort(fields[4]) || !isPort(fields[5]))
        return invalid("version 1 port is not 0-65535");

    r.header.family = v4 ? AddressFamily::Inet : AddressFamily::Inet6;
    r.header.protocol = TransportProtocol::Stream;
    r.header.sourceAddress = std::string(fields[2]);
    r.header.destinationAddress = std::string(fields[3]);
    r.header.sourcePort = portValue(fields[4]);
    r.header.destinationPort = portValue(fields[5]);
    return r;
}

// TLVs of [from, to) of the header bytes; the sub-TLVs of an SSL TLV are listed
// right after it. Sub-TLVs are not searched for further nesting.
bool parseTlvs(std::span<const uint8_t> b, size_t from, size_t to, bool nested,
               std::vector<Tlv>& out) {
    size_t at = from;
    while (at < to) {
        // The type byte and the two length bytes must be there before they are read.
        if (to - at < 3)
            return false;
        const uint8_t type = b[at];
        const size_t len = readU16(b, at + 1);
        at += 3;
        // The value has to end by `to`, so a sub-TLV cannot reach past the SSL TLV that holds it.
        if (to - at < len)
            return false;
        out.push_back(Tlv{type, b.subspan(at, len)});
        if (type == kTlvSsl && !nested) {
            // client flags (1 byte), verify result (4 bytes), then sub-TLVs
            if (len < 5)
                return false;
            // Appends to the same vector, right behind the SSL entry. With at = 19 and len = 12 it
            // walks bytes 24 to 30.
            if (!parseTlvs(b, at + 5, at + len, true, out))
                return false;
        }
        // Steps over the whole value, sub-TLVs included, so they are not listed twice.
        at += len;
    }
    return true;
}

// A path that fills its field has no zero byte, and then the whole field is taken. A field that
// starts with zero gives an empty string, not an absent address.
std::string unixPath(std::span<const uint8_t> field) {
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

ParseResult parseV2(std::span<const uint8_t> input, size_t maxV2HeaderSize) {
    // Checked before the fixed part is complete, so a wrong byte is refused without waiting for
    // more input. For example, 0x21 is version 2 with the command PROXY.
    if (input.size() > 12) {
        const uint8_t verCmd = input[12];
        if ((verCmd >> 4) != 2)
            return invalid("version 2 header with a version other than 2");
        if ((verCmd & 0x0F) > 1)
            return invalid("version 2 command is neither LOCAL nor PROXY");
    }
    if (input.size() > 13) {
        const uint8_t famProto = input[13];
        // 3 and 2 are the highest values of AddressFamily and TransportProtocol, which keeps the
        // casts further down within the enums.
        if ((famProto >> 4) > 3)
            return invalid("version 2 address family unknown");
        if ((famProto & 0x0F) > 2)
            return invalid("version 2 transport protocol unknown");
    }
    if (input.size() < kV2FixedSize)
        return needMore();
    const size_t total = kV2FixedSize + readU16(input, 14);
    // Tested before waiting for the rest, so an oversized header is refused as soon as its length
    // is known and is not collected first.
    if (total > maxV2HeaderSize)
        return invalid("version 2 header longer than the limit");
    if (input.size() < total)
        return needMore();

    ParseResult r;
    r.status = ParseStatus::Done;
    r.consumed = total;
    ProxyHeader& h = r.header;
    h.version = 2;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(input.begin(), input.begin() + total);
    h.bytes = bytes;
    // From here on the code reads the copy, not input: the TLV values point into it, and h.bytes
    // keeps it alive after the caller's buffer is gone.
    std::span<const uint8_t> b(*bytes);

    h.command = (b[12] & 0x0F) == 0 ? Command::Local : Command::Proxy;
    h.family = static_cast<AddressFamily>(b[13] >> 4);
    h.protocol = static_cast<TransportProtocol>(b[13] & 0x0F);
    // LOCAL: the balancer's own connection; the whole block is discarded.
    if (h.command == Command::Local)
        return r;

    // Two 4-byte addresses and two ports make 12 bytes, two 16-byte addresses and two ports 36,
    // and two path fields 216.
    size_t block = 0;
    switch (h.family) {
        case AddressFamily::Unspecified:
            block = 0;
            break;
        case AddressFamily::Inet:
            block = 12;
            break;
        case AddressFamily::Inet6:
            block = 36;
            break;
        case AddressFamily::Unix:
            block = 2 * kUnixPathSize;
            break;
    }
    // Must come before the reads below, which do not check their own bounds.
    if (total - kV2FixedSize < block)
        return invalid("version 2 address block truncated");

    const size_t a = kV2FixedSize;
    switch (h.family) {
        case AddressFamily::Unspecified:
            break;
        case AddressFamily::Inet:
            h.sourceAddress = ipv4Text(b.subspan(a).first<4>());
            h.destinationAddress = ipv4Text(b.subspan(a + 4).first<4>());
            h.sourcePort = readU16(b, a + 8);
            h.destinationPort = readU16(b, a + 10);
            break;
        case AddressFamily::Inet6:
            h.sourceAddress = ipv6Text(b.subspan(a).first<16>());
            h.destinationAddress = ipv6Text(b.subspan(a + 16).first<16>());
            h.sourcePort = readU16(b, a + 32);
            h.destinationPort = readU16(b, a + 34);
            break;
        case AddressFamily::Unix:
            h.sourceAddress = unixPath(b.subspan(a, kUnixPathSize));
            h.destinationAddress = unixPath(b.subspan(a + kUnixPathSize, kUnixPathSize));
            break;
    }
    // Everything between the address block and the end of the header is TLVs. An Inet header of 28
    // bytes has none: from and to are both 28, and the empty list is valid.
    if (!parseTlvs(b, a + block, total, false, h.tlvs))
        return invalid("version 2 TLV malformed");
    return r;
}

// Compares the available prefix of input with a signature.
bool prefixMatches(std::span<const uint8_t> input, std::span<const uint8_t> signature) {
    const size_t n = std::min(input.size(), signature.size());
    return std::equal(input.begin(), input.begin() + n, signature.begin());
}

}  // namespace

ParseResult parseHeader(std::span<const uint8_t> input, size_t maxV2HeaderSize) {
    if (input.empty())
        return needMore();
    if (input[0] == kV1Signature[0]) {
        // The signature is compared before its length is tested, so a wrong byte is refused at
        // once, while a correct but short start waits for more.
        if (!prefixMatches(input, kV1Signature))
            return invalid("not a PROXY protocol header");
        if (input.size() < kV1Signature.size())
            return needMore();
        return parseV1(input);
    }
    if (input[0] == kV2Signature[0]) {
        if (!prefixMatches(input, kV2Signature))
            return invalid("not a PROXY protocol header");
        if (input.size() < kV2Signature.size())
            return needMore();
        return parseV2(input, maxV2HeaderSize);
    }
    return invalid("not a PROXY protocol header");
}

ProxyParser::ProxyParser(size_t maxV2HeaderSize) : maxV2HeaderSize_(maxV2HeaderSize) {}

ParseResult ProxyParser::feed(std::span<const uint8_t> chunk) {
    if (finished_)
        return invalid("header already parsed");
    if (buffer_.empty()) {
        // Common case: the whole header arrives in the first read; no copy is kept.
        ParseResult r = parseHeader(chunk, maxV2HeaderSize_);
        if (r.status != ParseStatus::NeedMore) {
            finished_ = true;
            return r;
        }
        // An empty chunk leaves the buffer empty, and the next call takes this path again.
        buffer_.assign(chunk.begin(), chunk.end());
        return r;
    }
    const size_t before = buffer_.size();
    const size_t cap = std::max(kMaxV1HeaderSize, maxV2HeaderSize_);
    // A header within the limits fits into cap, so bytes left out here cannot belong to it.
    const size_t take = std::min(chunk.size(), cap > before ? cap - before : 0);
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + take);
    ParseResult r = parseHeader(buffer_, maxV2HeaderSize_);
    if (r.status == ParseStatus::NeedMore && buffer_.size() >= cap)
        r = invalid("header longer than the limit");
    // parseHeader counted from the start of the buffer. With 10 bytes held before and a header of
    // 28, 18 bytes of this chunk belong to it. The held bytes alone gave NeedMore, so the
    // subtraction cannot go below zero.
    if (r.status == ParseStatus::Done)
        r.consumed -= before;
    if (r.status != ParseStatus::NeedMore) {
        finished_ = true;
        // The result has its own copy of the header bytes, so the buffer can be freed.
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
    return r;
}

}  // namespace halvik::proxy
