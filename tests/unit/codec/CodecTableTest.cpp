// Every sample packet: decode, print, re-encode and compare the bytes.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "CodecSamples.h"
#include "halvik/codec/Codec.h"

namespace halvik::codec {
namespace {

using samples::Bytes;

// Each byte becomes two digits and a space, so {0x20, 0x02} reads "20 02 " and a mismatch can be
// found by eye.
std::string hex(const Bytes& b) {
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 0x0F];
        s += ' ';
    }
    return s;
}

// Used for failure output. The last line assumes that a result which is neither an error nor
// NeedMore holds a message; a further alternative would make std::get throw.
std::string describe(const DecodeResult& r) {
    if (auto* e = std::get_if<DecodeError>(&r))
        return e->toString();
    if (std::holds_alternative<NeedMore>(r))
        return "NeedMore";
    return toString(std::get<MqttMessage>(r));
}

// The samples hold what only a server sends (Topic Alias, Subscription Identifier),
// so they are read as a server's packets.
TEST(CodecTable, EverySampleDecodesPrintsAndEncodesBack) {
    for (const auto& s : samples::validSamples()) {
        SCOPED_TRACE(s.name);
        FrameDecoder decoder(kMaxRemainingLength, s.version, Peer::Server);
        decoder.feed(s.wire);
        DecodeResult r = decoder.next();
        auto* m = std::get_if<MqttMessage>(&r);
        ASSERT_NE(m, nullptr) << describe(r);
        EXPECT_EQ(toString(*m), s.text);
        // The first next() must have used up the whole sample, so a second call finds no bytes
        // left over.
        EXPECT_TRUE(std::holds_alternative<NeedMore>(decoder.next()));

        Bytes out = {0xEE};  // encoding appends: what is there stays
        ASSERT_TRUE(encode(*m, s.version, out));
        EXPECT_EQ(out[0], 0xEE);
        out.erase(out.begin());
        // A sample fills reencoded only when the encoder's bytes differ from the wire; left empty,
        // the wire bytes themselves are expected.
        EXPECT_EQ(hex(out), hex(s.reencoded.empty() ? s.wire : s.reencoded));

        FrameDecoder again(kMaxRemainingLength, s.version, Peer::Server);
        again.feed(out);
        DecodeResult r2 = again.next();
        auto* m2 = std::get_if<MqttMessage>(&r2);
        ASSERT_NE(m2, nullptr) << describe(r2);
        // Messages are compared, not bytes, so a sample that is written back differently must
        // still mean the same.
        EXPECT_EQ(*m2, *m);
    }
}

TEST(CodecTable, CoversEveryPacketTypeOfEveryVersion) {
    std::set<std::pair<MqttVersion, MessageType>> seen;
    for (const auto& s : samples::validSamples()) {
        FrameDecoder decoder(kMaxRemainingLength, s.version, Peer::Server);
        decoder.feed(s.wire);
        DecodeResult r = decoder.next();
        // A sample that fails to decode is passed over here; its type is then reported below
        // unless another sample covers it.
        if (auto* m = std::get_if<MqttMessage>(&r))
            seen.emplace(s.version, messageType(*m));
    }
    for (auto v : {MqttVersion::MQTT_3_1, MqttVersion::MQTT_3_1_1, MqttVersion::MQTT_5}) {
        const int last = v == MqttVersion::MQTT_5 ? 15 : 14;  // AUTH exists in MQTT 5 only
        for (int t = 1; t <= last; ++t)
            EXPECT_TRUE(seen.count({v, static_cast<MessageType>(t)}))
                << versionName(v) << " " << messageTypeName(static_cast<MessageType>(t));
    }
}

}  // namespace
}  // namespace halvik::codec
