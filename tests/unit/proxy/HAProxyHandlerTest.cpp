/*
 * Checks how a parsed PROXY header is turned into the message handed on to the broker: addresses,
 * TLS values and their text form. Header bytes go through the real parser first and its result
 * into the handler, so these tests depend on both steps. The UTF-8 cases cover the conversion that
 * TLV values need before they can be held as text, and the last test covers copying out of a byte
 * view.
 */
#include "halvik/proxy/HAProxyHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "HeaderBytes.h"
#include "halvik/proxy/MessageUtils.h"

namespace halvik::proxy {
namespace {

using namespace header_bytes;
using namespace std::string_view_literals;

// Source address, destination address, then both ports with the high byte first: 0xC738 is 51000
// and 0x075B is 1883.
const Bytes kInet4Block = {203, 0, 113, 9, 198, 51, 100, 1, 0xC7, 0x38, 0x07, 0x5B};

// The status check is non-fatal because a fatal one can't be used in a function that returns a
// value. After a failed parse, decoding still runs on whatever header came back.
ProxyMessage decodeBytes(const Bytes& header) {
    ParseResult r = parseHeader(header);
    EXPECT_EQ(r.status, ParseStatus::Done) << r.reason;
    return HAProxyHandler::decode(r.header);
}

TEST(HAProxyHandler, VersionOneAddressesWithoutTlsValues) {
    ProxyMessage m = decodeBytes(text("PROXY TCP4 203.0.113.9 198.51.100.1 51000 1883\r\n"));
    EXPECT_EQ(m.getSourceAddress(), "203.0.113.9");
    EXPECT_EQ(m.getDestinationAddress(), "198.51.100.1");
    EXPECT_EQ(m.toString(),
              "ProxyMessage[sourceAddress=203.0.113.9, destinationAddress=198.51.100.1, ssl=null, "
              "sslCn=null, sslVersion=null]");
}

TEST(HAProxyHandler, NoAddressesForLocalUnknownAndUnspecified) {
    // The first two inputs do carry addresses. UNKNOWN and LOCAL must hide them, so that nobody
    // takes them for the client's address.
    for (const Bytes& header : {text("PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n"),
                                v2(0x20, 0x11, kInet4Block), v2(0x21, 0x00, {})}) {
        ProxyMessage m = decodeBytes(header);
        EXPECT_EQ(m.toString(),
                  "ProxyMessage[sourceAddress=null, destinationAddress=null, ssl=null, "
                  "sslCn=null, sslVersion=null]");
    }
}

TEST(HAProxyHandler, NestedSslValuesAndTheWholeSslValue) {
    const Bytes sslValue = cat({{0x01, 0x00, 0x00, 0x00, 0x00},  // client: SSL; verify: 0 (ok)
                                tlv(kTlvSslVersion, text("TLS1.3")),
                                tlv(kTlvSslCn, text("client-1"))});
    ProxyMessage m = decodeBytes(v2(0x21, 0x11, cat({kInet4Block, tlv(kTlvSsl, sslValue)})));
    EXPECT_EQ(m.getSourceAddress(), "203.0.113.9");
    EXPECT_EQ(m.getSslVersion(), "TLS1.3");
    EXPECT_EQ(m.getSslCn(), "client-1");
    // The whole value is kept, from the 5 leading bytes through both nested TLVs: 5 + 9 + 11 = 25
    // bytes. It contains zero bytes, so the expected string is built from iterators.
    EXPECT_EQ(m.getSsl(), std::string(sslValue.begin(), sslValue.end()));
}

// A repeated type overwrites the earlier value, so order matters. ALPN and authority have no field
// in the message and leave no trace.
TEST(HAProxyHandler, LastTlvOfATypeWinsAndOthersAreIgnored) {
    ProxyMessage m = decodeBytes(
        v2(0x21, 0x11,
           cat({kInet4Block, tlv(kTlvSslCn, text("first")), tlv(kTlvAlpn, text("mqtt")),
                tlv(kTlvAuthority, text("broker.example")), tlv(kTlvSslCn, text("second"))})));
    EXPECT_EQ(m.getSslCn(), "second");
    EXPECT_EQ(m.getSsl(), std::nullopt);
    EXPECT_EQ(m.getSslVersion(), std::nullopt);

    ProxyMessage onlyIgnored = decodeBytes(v2(
        0x21, 0x11, cat({kInet4Block, tlv(kTlvAlpn, text("h2")), tlv(kTlvAuthority, text("x"))})));
    EXPECT_EQ(onlyIgnored.toString(),
              "ProxyMessage[sourceAddress=203.0.113.9, destinationAddress=198.51.100.1, ssl=null, "
              "sslCn=null, sslVersion=null]");
}

TEST(HAProxyHandler, InvalidUtf8BecomesReplacementCharacters) {
    // 0xFF gives one replacement character, and the cut-off sequence E2 82 also gives one, not
    // two.
    ProxyMessage m = decodeBytes(v2(0x21, 0x00,
                                    tlv(kTlvSslCn, text("a\xFF"
                                                        "b\xE2\x82"sv))));
    EXPECT_EQ(m.getSslCn(), "a\uFFFDb\uFFFD");
}

// The longest prefix that could still begin a valid sequence is replaced as one unit. F0 9F 98 is
// such a prefix and gives one mark; in E0 80 80 the second byte already rules out a valid
// sequence, so each byte gets its own.
TEST(Utf8Text, MaximalSubpartsReplacedOnce) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\0ctl\x7F"sv, "\0ctl\x7F"sv},
        {"\xC3\xA9", "\xC3\xA9"},                          // é
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // U+1F600
        {"\x80", "\uFFFD"},                                // lone continuation byte
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead is never valid
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", "\uFFFD"},                        // truncated at the end
        {"\xE2\x82x", "\uFFFDx"},                          // truncated before an ASCII byte
        {"\xFE\xFF", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        Bytes in(c.in.begin(), c.in.end());
        // The message shows only the size, since the inputs may not be printable.
        EXPECT_EQ(utf8Text(in), std::string(c.out)) << "input of " << c.in.size() << " bytes";
    }
}

TEST(MessageUtils, ReadByteBufCopiesWithoutTouchingTheSource) {
    Bytes source = {0x01, 0x02, 0x03};
    std::span<const uint8_t> view(source);
    Bytes copy = MessageUtils::readByteBuf(view);
    EXPECT_EQ(copy, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(view.size(), 3u);
    source[0] = 0x7F;  // the copy is its own
    EXPECT_EQ(copy[0], 0x01);
    EXPECT_TRUE(MessageUtils::readByteBuf({}).empty());
}

}  // namespace
}  // namespace halvik::proxy
