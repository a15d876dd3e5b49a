/*
 * Checks the parser for PROXY protocol versions 1 and 2, both in its one-shot form and in the
 * incremental form that keeps state between feeds. A shared table of valid headers drives most
 * tests: each is parsed whole, cut short, split in two and fed byte by byte, and must give the
 * same result. Other tests cover refusal of malformed input, the size limit, ownership of TLV
 * values and the state after completion. Done, NeedMore and Invalid are the three outcomes, and
 * the consumed count tells a caller where the payload behind the header starts.
 */
#include "halvik/proxy/ProxyParser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "HeaderBytes.h"
#include "halvik/proxy/AddressText.h"

namespace halvik::proxy {
namespace {

using namespace header_bytes;
using namespace std::string_view_literals;

const Bytes kInet4Block = {203,  0,    113, 9,  // source 203.0.113.9
                           198,  51,   100, 1,  // destination 198.51.100.1
                           0xC7, 0x38,          // source port 51000
                           0x07, 0x5B};         // destination port 1883

// The block is 16 + 16 + 2 + 2 = 36 bytes. The second address has groups with leading zeros, such
// as 0x0cdd, which must print as cdd.
Bytes inet6Block() {
    Bytes b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};  // 2001:db8::1
    Bytes d = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0, 0x0c, 0xdd};
    return cat({b, d, u16(443), u16(8883)});
}

// Each path fills a fixed 108-byte field, 216 bytes in all. The zeros behind a path end it and
// must not show up in the parsed address.
Bytes unixBlock() {
    Bytes src(108, 0), dst(108, 0);
    std::string s = "/run/lb.sock", d = "/run/halvik.sock";
    std::copy(s.begin(), s.end(), src.begin());
    std::copy(d.begin(), d.end(), dst.begin());
    return cat({src, dst});
}

// PP2_TYPE_SSL: client flags 0x01 (SSL), verify 0, sub-TLVs version and CN.
Bytes sslValue(std::string_view version, std::string_view cn) {
    // For "TLS1.3" and "client-1" this makes 5 + (3 + 6) + (3 + 8) = 25 bytes. The sub-TLVs start
    // right behind the 5 fixed bytes.
    return cat({{0x01, 0, 0, 0, 0}, tlv(kTlvSslVersion, text(version)), tlv(kTlvSslCn, text(cn))});
}

struct ValidCase {
    const char* name;
    Bytes header;
    int version;
    Command command;
    AddressFamily family;
    // No value means the header gives no usable address, as for LOCAL, UNKNOWN or an unspecified
    // family. The ports are then expected to be 0.
    std::optional<std::string> source;
    std::optional<std::string> destination;
    uint16_t sourcePort;
    uint16_t destinationPort;
    // Types in the order the parser reports them. Nested TLVs are flattened into the same list,
    // directly after the SSL TLV that contains them.
    std::vector<uint8_t> tlvTypes;
};

// Version 1 addresses are expected exactly as written, "::1" included, while version 2 addresses
// are formatted from bytes without shortening. The 107-byte line is 14 + 91 + 2 bytes, the longest
// that version 1 allows.
std::vector<ValidCase> validCases() {
    using AF = AddressFamily;
    std::vector<ValidCase> cases = {
        {"v1 TCP4",
         text("PROXY TCP4 203.0.113.9 198.51.100.1 51000 1883\r\n"),
         1,
         Command::Proxy,
         AF::Inet,
         "203.0.113.9",
         "198.51.100.1",
         51000,
         1883,
         {}},
        {"v1 TCP6",
         text("PROXY TCP6 2001:db8::1 ::1 0 65535\r\n"),
         1,
         Command::Proxy,
         AF::Inet6,
         "2001:db8::1",
         "::1",
         0,
         65535,
         {}},
        {"v1 UNKNOWN",
         text("PROXY UNKNOWN\r\n"),
         1,
         Command::Proxy,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v1 UNKNOWN with addresses",
         text("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"),
         1,
         Command::Proxy,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v1 line of exactly 107 bytes",
         text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"),
         1,
         Command::Proxy,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v2 LOCAL",
         v2(0x20, 0x00, {}),
         2,
         Command::Local,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v2 LOCAL with an address block",
         v2(0x20, 0x11, kInet4Block),
         2,
         Command::Local,
         AF::Inet,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v2 PROXY unspecified family",
         v2(0x21, 0x00, {}),
         2,
         Command::Proxy,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {}},
        {"v2 PROXY TCP4",
         v2(0x21, 0x11, kInet4Block),
         2,
         Command::Proxy,
         AF::Inet,
         "203.0.113.9",
         "198.51.100.1",
         51000,
         1883,
         {}},
        {"v2 PROXY UDP4",
         v2(0x21, 0x12, kInet4Block),
         2,
         Command::Proxy,
         AF::Inet,
         "203.0.113.9",
         "198.51.100.1",
         51000,
         1883,
         {}},
        {"v2 PROXY TCP6",
         v2(0x21, 0x21, inet6Block()),
         2,
         Command::Proxy,
         AF::Inet6,
         "2001:db8:0:0:0:0:0:1",
         "fe80:0:0:0:21a:2bff:fe00:cdd",
         443,
         8883,
         {}},
        {"v2 PROXY UNIX",
         v2(0x21, 0x31, unixBlock()),
         2,
         Command::Proxy,
         AF::Unix,
         "/run/lb.sock",
         "/run/halvik.sock",
         0,
         0,
         {}},
        {"v2 TLVs with nested SSL TLVs",
         v2(0x21, 0x11,
            cat({kInet4Block, tlv(kTlvAlpn, text("mqtt")),
                 tlv(kTlvAuthority, text("broker.example")),
                 tlv(kTlvSsl, sslValue("TLS1.3", "client-1")), tlv(0x04, Bytes(3, 0))})),
         2,
         Command::Proxy,
         AF::Inet,
         "203.0.113.9",
         "198.51.100.1",
         51000,
         1883,
         {kTlvAlpn, kTlvAuthority, kTlvSsl, kTlvSslVersion, kTlvSslCn, 0x04}},
        {"v2 SSL TLV without sub-TLVs",
         v2(0x21, 0x00, tlv(kTlvSsl, {0x00, 0, 0, 0, 0})),
         2,
         Command::Proxy,
         AF::Unspecified,
         std::nullopt,
         std::nullopt,
         0,
         0,
         {kTlvSsl}},
    };
    // The largest version 2 header: 16 + 65535 bytes.
    cases.push_back({"v2 of 65551 bytes",
                     v2(0x21, 0x11, cat({kInet4Block, tlv(0x04, Bytes(65535 - 12 - 3, 0))})),
                     2,
                     Command::Proxy,
                     AF::Inet,
                     "203.0.113.9",
                     "198.51.100.1",
                     51000,
                     1883,
                     {0x04}});
    // The largest header must stay the last entry, because LargestHeaderFedInSmallChunks takes it
    // with back(). Its body is 12 + 3 + 65520 = 65535 bytes, the most a 16-bit length can express.
    return cases;
}

// The fatal check needs a void function and leaves only this helper, so the calling test goes on
// with its own checks after a failure.
void expectHeader(const ValidCase& c, const ParseResult& r) {
    ASSERT_EQ(r.status, ParseStatus::Done) << r.reason;
    EXPECT_EQ(r.header.version, c.version);
    EXPECT_EQ(r.header.command, c.command);
    EXPECT_EQ(r.header.family, c.family);
    EXPECT_EQ(r.header.sourceAddress, c.source);
    EXPECT_EQ(r.header.destinationAddress, c.destination);
    EXPECT_EQ(r.header.sourcePort, c.sourcePort);
    EXPECT_EQ(r.header.destinationPort, c.destinationPort);
    std::vector<uint8_t> types;
    for (const auto& t : r.header.tlvs)
        types.push_back(t.type);
    EXPECT_EQ(types, c.tlvTypes);
}

TEST(ProxyParser, ValidHeadersAndTheBytesBehindThem) {
    const Bytes mqtt = {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T'};
    for (const auto& c : validCases()) {
        SCOPED_TRACE(c.name);
        // MQTT bytes follow the header directly, as they would in one read from a socket. They
        // must neither disturb the parse nor be counted as consumed.
        ParseResult r = parseHeader(cat({c.header, mqtt}));
        expectHeader(c, r);
        EXPECT_EQ(r.consumed, c.header.size());
    }
}

TEST(ProxyParser, EveryTruncationNeedsMore) {
    for (const auto& c : validCases()) {
        SCOPED_TRACE(c.name);
        // The 65551-byte header is checked at a sample of offsets to keep this quick.
        const size_t step = c.header.size() > 4096 ? 997 : 1;
        // The loop starts with empty input and stops one byte short of the full header, so no
        // prefix may be taken as complete or refused. For 65551 bytes the step of 997 gives 66
        // offsets.
        for (size_t n = 0; n < c.header.size(); n += step) {
            ParseResult r = parseHeader(std::span(c.header).first(n));
            ASSERT_EQ(r.status, ParseStatus::NeedMore) << "at " << n << ": " << r.reason;
        }
    }
}

// Split header + trailing bytes at every offset into two feeds: the second feed
// reports how many of its bytes belong to the header.
TEST(ProxyParser, IncrementalFeedAtEverySplit) {
    const Bytes trailing = {0xC0, 0x00, 0xE0, 0x00};
    for (const auto& c : validCases()) {
        // Every split parses the header anew, so the work grows with the square of its size. The
        // large header has its own test with fixed chunks.
        if (c.header.size() > 4096)
            continue;
        SCOPED_TRACE(c.name);
        const Bytes all = cat({c.header, trailing});
        // At split 0 the first feed is empty and must still answer NeedMore without spoiling the
        // parser for the second feed.
        for (size_t split = 0; split < c.header.size(); ++split) {
            ProxyParser parser;
            ParseResult first = parser.feed(std::span(all).first(split));
            ASSERT_EQ(first.status, ParseStatus::NeedMore) << "split " << split;
            ParseResult second = parser.feed(std::span(all).subspan(split));
            expectHeader(c, second);
            // The count covers the current feed only, not the header as a whole. For the 15-byte
            // "PROXY UNKNOWN" line split at 10, the second feed gets 9 bytes and reports 5; the
            // other 4 belong to the caller.
            EXPECT_EQ(second.consumed, c.header.size() - split) << "split " << split;
        }
        // Byte by byte: Done on the last header byte, consuming it.
        ProxyParser parser;
        // The last byte is held back for the check below. Writing the bound as i + 1 avoids
        // subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < c.header.size(); ++i)
            ASSERT_EQ(parser.feed(std::span(c.header).subspan(i, 1)).status, ParseStatus::NeedMore);
        ParseResult last = parser.feed(std::span(c.header).last(1));
        expectHeader(c, last);
        EXPECT_EQ(last.consumed, 1u);
    }
}

TEST(ProxyParser, LargestHeaderFedInSmallChunks) {
    const ValidCase c = validCases().back();
    ProxyParser parser;
    ParseResult r;
    size_t at = 0;
    while (at < c.header.size()) {
        // Chunks of 1500 bytes need 44 feeds, the last of them 1051 bytes long, so the parser has
        // to gather a header across many calls.
        const size_t n = std::min<size_t>(1500, c.header.size() - at);
        r = parser.feed(std::span(c.header).subspan(at, n));
        at += n;
        if (r.status != ParseStatus::NeedMore)
            break;
    }
    expectHeader(c, r);
    // Reaching the full size proves that the header was not reported complete in an earlier chunk.
    // It counts bytes offered, not the consumed value.
    EXPECT_EQ(at, c.header.size());
}

TEST(ProxyParser, InvalidHeaders) {
    struct InvalidCase {
        const char* name;
        Bytes input;
    };
    // The version 2 inputs carry a length that matches the bytes given, so a short address block
    // or TLV can't be completed by more data. That makes them Invalid and not NeedMore. The two
    // long version 1 inputs sit at the limit: 14 + 92 + 2 = 108 bytes is one too many, and 14 + 93
    // = 107 bytes without a line end leaves no room for one.
    const std::vector<InvalidCase> cases = {
        {"MQTT CONNECT instead of a header", {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T'}},
        {"HTTP request", text("GET /mqtt HTTP/1.1\r\n")},
        {"v1 signature misspelt", text("PROXZ")},
        {"v1 signature lower case", text("proxy TCP4 ")},
        {"v2 signature one byte off", text("\r\n\r\n\0\r\nQUIT\r"sv)},
        {"v1 protocol unknown", text("PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 too few fields", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
        {"v1 too many fields", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
        {"v1 double blank", text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 octet over 255", text("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n")},
        {"v1 IPv6 address under TCP4", text("PROXY TCP4 ::1 ::1 1 2\r\n")},
        {"v1 IPv4 address under TCP6", text("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n")},
        {"v1 port over 65535", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
        {"v1 negative port", text("PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n")},
        {"v1 line feed without carriage return", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
        {"v1 carriage return without line feed", text("PROXY TCP4 1.2.3.4\rx")},
        {"v1 line of 108 bytes", text("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n")},
        {"v1 107 bytes without line end", text("PROXY UNKNOWN " + std::string(93, 'x'))},
        {"v2 version 1", v2(0x11, 0x11, kInet4Block)},
        {"v2 command 2", v2(0x22, 0x11, kInet4Block)},
        {"v2 family 4", v2(0x21, 0x41, kInet4Block)},
        {"v2 protocol 3", v2(0x21, 0x13, kInet4Block)},
        {"v2 IPv4 block truncated",
         v2(0x21, 0x11, Bytes(kInet4Block.begin(), kInet4Block.end() - 1))},
        {"v2 IPv6 block truncated", v2(0x21, 0x21, kInet4Block)},
        {"v2 TLV header truncated", v2(0x21, 0x11, cat({kInet4Block, {0x04, 0x00}}))},
        {"v2 TLV value past the end", v2(0x21, 0x11, cat({kInet4Block, {0x04, 0x00, 0x05, 1, 2}}))},
        {"v2 SSL TLV shorter than 5 bytes", v2(0x21, 0x00, tlv(kTlvSsl, {1, 0, 0, 0}))},
        {"v2 SSL sub-TLV past its container",
         v2(0x21, 0x00, tlv(kTlvSsl, {1, 0, 0, 0, 0, kTlvSslCn, 0x00, 0x09, 'a'}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParseResult r = parseHeader(c.input);
        EXPECT_EQ(r.status, ParseStatus::Invalid);
        // A refusal must come with a reason, so that a caller has something to report.
        EXPECT_FALSE(r.reason.empty());
        // The incremental form has to refuse the same bytes in a single feed instead of waiting
        // for more.
        ProxyParser parser;
        EXPECT_EQ(parser.feed(c.input).status, ParseStatus::Invalid);
    }
}

// A connection that sends no PROXY header must be refused at the first differing byte. Waiting for
// a full signature would leave a short request hanging.
TEST(ProxyParser, InvalidAsSoonAsTheSignatureDiffers) {
    EXPECT_EQ(parseHeader(text("M")).status, ParseStatus::Invalid);
    EXPECT_EQ(parseHeader(text("PRX")).status, ParseStatus::Invalid);
    // This begins like the version 2 signature, whose third byte is a carriage return, and so
    // differs only at the third byte.
    EXPECT_EQ(parseHeader(text("\r\n\n")).status, ParseStatus::Invalid);
    // A v2 header whose version nibble is wrong is refused before its length arrives.
    Bytes badVersion = v2(0x31, 0x11, kInet4Block);
    // Thirteen bytes are the 12-byte signature plus the version/command byte. In 0x31 the high
    // nibble is 3 where 2 is required.
    EXPECT_EQ(parseHeader(std::span(badVersion).first(13)).status, ParseStatus::Invalid);
}

TEST(ProxyParser, VersionTwoLengthOverTheLimit) {
    // The body is 12 + 3 + 100 = 115 bytes, which makes a header of 131 bytes with the 16 in
    // front.
    const Bytes header = v2(0x21, 0x11, cat({kInet4Block, tlv(0x04, Bytes(100, 0))}));
    // Refused on the length field alone, before the body is there.
    EXPECT_EQ(parseHeader(std::span(header).first(16), 100).status, ParseStatus::Invalid);
    // The limit covers the whole header, not just the body, and is inclusive: 130 refuses these
    // 131 bytes and 131 accepts them.
    EXPECT_EQ(parseHeader(header, header.size() - 1).status, ParseStatus::Invalid);
    EXPECT_EQ(parseHeader(header, header.size()).status, ParseStatus::Done);
    ProxyParser limited(100);
    // Ten bytes still lie inside the signature, so the length is unknown and the limit can't apply
    // yet.
    EXPECT_EQ(limited.feed(std::span(header).first(10)).status, ParseStatus::NeedMore);
    EXPECT_EQ(limited.feed(std::span(header).subspan(10)).status, ParseStatus::Invalid);
}

// The returned header must own its TLV values, because callers reuse or free their read buffer
// after a feed.
TEST(ProxyParser, TlvValuesOutliveTheInput) {
    ProxyHeader header;
    {
        Bytes input = v2(0x21, 0x00, tlv(kTlvSsl, sslValue("TLS1.2", "cn")));
        ProxyParser parser;
        header = parser.feed(input).header;
        // Overwriting the buffer at its old size keeps the same storage, so a view into it would
        // now read 0xEE. The parser is destroyed at the end of this block as well, so the values
        // can't depend on its buffer either.
        input.assign(input.size(), 0xEE);
    }
    // Entry 0 is the SSL TLV itself, followed by its version and common name.
    ASSERT_EQ(header.tlvs.size(), 3u);
    EXPECT_EQ(std::string(header.tlvs[1].value.begin(), header.tlvs[1].value.end()), "TLS1.2");
    EXPECT_EQ(std::string(header.tlvs[2].value.begin(), header.tlvs[2].value.end()), "cn");
}

// A parser handles one header. After Done even a valid header is refused, so bytes behind the
// first header must go elsewhere and a new header needs a new parser.
TEST(ProxyParser, FeedAfterDoneIsRefused) {
    ProxyParser parser;
    ASSERT_EQ(parser.feed(text("PROXY UNKNOWN\r\n")).status, ParseStatus::Done);
    EXPECT_EQ(parser.feed(text("PROXY UNKNOWN\r\n")).status, ParseStatus::Invalid);
}

// All eight groups are printed in lower-case hex without leading zeros, and runs of zero groups
// are never folded to "::". In the last case 0x0ABC becomes abc and 0x000D becomes d, while 0xF000
// keeps its trailing zeros.
TEST(AddressText, Ipv6GroupsWithoutShortening) {
    struct Case {
        std::array<uint8_t, 16> address;
        const char* text;
    };
    const Case cases[] = {
        {{}, "0:0:0:0:0:0:0:0"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0:0:0:0:0:0:0:1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:0:0:0:0:1"},
        {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x0A, 0xBC, 0x00, 0x0D, 0xF0, 0x00, 0xFF, 0xFF},
         "fe80:0:0:0:abc:d:f000:ffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv6Text(c.address), c.text);
    // The IPv4 form is plain decimal octets joined by dots; the zero octet must still print as 0.
    const std::array<uint8_t, 4> v4 = {192, 0, 2, 7};
    EXPECT_EQ(ipv4Text(v4), "192.0.2.7");
}

}  // namespace
}  // namespace halvik::proxy
