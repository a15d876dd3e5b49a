// The incremental decoder: splits, the version switch at CONNECT, the size limit
// and the stop after a failure.

#include "halvik/codec/FrameDecoder.h"

#include <gtest/gtest.h>

#include "CodecSamples.h"
#include "halvik/codec/Codec.h"

namespace halvik::codec {
namespace {

using samples::Bytes;
using samples::cat;
using samples::connectFor;

// Feeds byte streams to FrameDecoder and checks the messages, errors and buffered byte counts that
// come back. The split tests decode a stream whole, then again cut into pieces, and require equal
// message lists; decodeInPieces and drain do that work, while only() takes a single message. The
// decoder carries state between calls (the form it reads in, its buffered bytes and whether it has
// failed), so within a test the order of feeds matters, and a packet meant to fail comes after
// those that must pass.
constexpr auto V311 = MqttVersion::MQTT_3_1_1;
constexpr auto V5 = MqttVersion::MQTT_5;

// Everything next() yields until NeedMore; a failure ends the list as its text.
struct Drained {
    std::vector<MqttMessage> messages;
    // Stays set over later drain calls, because drain assigns it on a failure and never clears it.
    std::optional<DecodeError> error;
};

// Appends to out, so a caller can run it after each feed and gather one list for the whole stream.
void drain(FrameDecoder& d, Drained& out) {
    for (;;) {
        // One feed may complete several packets, and next() hands out one at a time, so a single
        // call would leave the others waiting.
        DecodeResult r = d.next();
        if (auto* m = std::get_if<MqttMessage>(&r)) {
            out.messages.push_back(std::move(*m));
        } else if (auto* e = std::get_if<DecodeError>(&r)) {
            out.error = *e;
            return;
        } else {
            return;
        }
    }
}

// Read as a server's stream, so that samples of what only a server sends pass.
Drained decodeInPieces(const Bytes& stream, const std::vector<size_t>& cuts) {
    // The largest limit there is, so that no sample is refused for its size.
    FrameDecoder d(kMaxRemainingLength, Peer::Server);
    Drained out;
    size_t from = 0;
    // Cuts are absolute offsets and must ascend within the stream, or cut - from wraps around.
    // Cuts {3, 10} on 12 bytes feed [0,3), [3,10) and, after the loop, [10,12).
    for (size_t cut : cuts) {
        d.feed(std::span(stream).subspan(from, cut - from));
        drain(d, out);
        from = cut;
    }
    d.feed(std::span(stream).subspan(from));
    drain(d, out);
    return out;
}

// Expects the fed bytes to complete a message. If they don't, the test is marked failed but goes
// on with a default MqttMessage, so a std::get for another type in the caller then throws.
MqttMessage only(const Bytes& wire, FrameDecoder& d) {
    d.feed(wire);
    DecodeResult r = d.next();
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(r))
        << (std::holds_alternative<DecodeError>(r) ? std::get<DecodeError>(r).toString() : "");
    return std::holds_alternative<MqttMessage>(r) ? std::get<MqttMessage>(r) : MqttMessage{};
}

TEST(FrameDecoder, EverySampleSplitAtEveryOffsetGivesTheSameMessages) {
    for (const auto& s : samples::validSamples()) {
        SCOPED_TRACE(s.name);
        // The connection's CONNECT puts the decoder into the sample's form.
        const Bytes stream = cat(connectFor(s.version), s.wire);
        const Drained whole = decodeInPieces(stream, {});
        ASSERT_FALSE(whole.error.has_value()) << whole.error->toString();
        // The CONNECT and the sample. This must hold before messages[1] is read below.
        ASSERT_EQ(whole.messages.size(), 2u);
        EXPECT_EQ(toString(whole.messages[1]), s.text);
        // Starts at 1 and stops before the end, so neither piece is empty.
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            const Drained split = decodeInPieces(stream, {cut});
            ASSERT_FALSE(split.error.has_value()) << "cut " << cut;
            ASSERT_EQ(split.messages, whole.messages) << "cut " << cut;
        }
        std::vector<size_t> everyByte;
        // Cutting at 1, 2, ... size - 1 feeds the stream one byte at a time.
        for (size_t i = 1; i < stream.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(decodeInPieces(stream, everyByte).messages, whole.messages);
    }
}

// All samples of one version back to back: packets cross every feed boundary.
TEST(FrameDecoder, AStreamOfAllSamplesSplitAtEveryOffset) {
    for (auto v : {MqttVersion::MQTT_3_1, V311, V5}) {
        SCOPED_TRACE(versionName(v));
        Bytes stream = connectFor(v);
        // Starts at 1 for the CONNECT that opens the stream.
        size_t count = 1;
        for (const auto& s : samples::validSamples())
            if (s.version == v) {
                stream = cat(stream, s.wire);
                ++count;
            }
        const Drained whole = decodeInPieces(stream, {});
        ASSERT_FALSE(whole.error.has_value()) << whole.error->toString();
        ASSERT_EQ(whole.messages.size(), count);
        for (size_t a = 1; a < stream.size(); ++a) {
            // Gives a second cut that moves at another pace than the first. With 100 bytes, a = 10
            // gives cuts 10 and 70. a = 50 gives 350 % 100 = 50, which is not above a, so only one
            // cut is made and the offsets stay ascending.
            const size_t b = (a * 7) % stream.size();
            std::vector<size_t> cuts = {a};
            if (b > a)
                cuts.push_back(b);
            ASSERT_EQ(decodeInPieces(stream, cuts).messages, whole.messages) << "cut " << a;
        }
    }
}

TEST(FrameDecoder, ReadsTheThreeOneOneFormUntilConnectThenTheConnectVersion) {
    // PUBLISH "t" with one more byte: payload in 3.x, property length 0 in MQTT 5.
    const Bytes publish = {0x30, 0x04, 0x00, 0x01, 't', 0x00};
    FrameDecoder d(1024);
    EXPECT_FALSE(d.version().has_value());
    // Topic length 1, then "t"; the trailing 0x00 is left over as a payload of one byte.
    auto before = std::get<PublishMessage>(only(publish, d));
    EXPECT_EQ(before.payload->size(), 1u);

    // The returned message is ignored; the CONNECT is fed for the version it sets.
    only(connectFor(V5), d);
    EXPECT_EQ(d.version(), V5);
    // The same bytes again: the trailing 0x00 is now read as a property length, which leaves no
    // payload.
    auto after = std::get<PublishMessage>(only(publish, d));
    EXPECT_EQ(after.payload->size(), 0u);
    EXPECT_EQ(std::get<AuthMessage>(only({0xF0, 0x00}, d)).reasonCode, 0);

    // A second CONNECT switches again.
    only(connectFor(V311), d);
    EXPECT_EQ(d.version(), V311);
    EXPECT_EQ(std::get<PublishMessage>(only(publish, d)).payload->size(), 1u);
    // This must stay the last step, since the failure stops the decoder.
    d.feed(Bytes{0xF0, 0x00});
    EXPECT_EQ(std::get<DecodeError>(d.next()).reason, "reserved packet type");
}

TEST(FrameDecoder, AuthBeforeAnyConnectIsRefused) {
    FrameDecoder d(1024);
    d.feed(Bytes{0xF0, 0x00});
    EXPECT_EQ(std::get<DecodeError>(d.next()).reason, "reserved packet type");
}

TEST(FrameDecoder, VersionIsKnownWhenTheThreeOneIdentifierIsRejected) {
    FrameDecoder d(1024);
    // The body is 14 bytes: 8 for the protocol name, 1 level, 1 flags, 2 keep alive and 2 for a
    // client identifier of length 0, which 3.1 rejects.
    d.feed(Bytes{0x10, 0x0E, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x02, 0x00, 0x00, 0x00,
                 0x00});
    auto e = std::get<DecodeError>(d.next());
    EXPECT_EQ(e.kind, DecodeErrorKind::IdentifierRejected);
    EXPECT_EQ(e.type, MessageType::CONNECT);
    // The version is recorded although no ConnectMessage comes out, so a caller can still tell
    // which version the client spoke.
    EXPECT_EQ(d.version(), MqttVersion::MQTT_3_1);
}

TEST(FrameDecoder, WhatTheNodeReliesOn) {
    FrameDecoder d311(1024);
    auto q0 = std::get<PublishMessage>(only({0x30, 0x03, 0x00, 0x01, 't'}, d311));
    // A QoS 0 PUBLISH carries no packet identifier, and -1 marks that; 0 can't occur, as it is
    // refused on the wire.
    EXPECT_EQ(q0.packetId, -1);
    EXPECT_EQ(q0.properties, MqttProperties::empty());
    ASSERT_NE(q0.payload, nullptr);
    EXPECT_TRUE(q0.payload->empty());

    auto ack = std::get<PubAckMessage>(only({0x40, 0x02, 0x00, 0x05}, d311));
    EXPECT_EQ(ack.reasonCode, 0);
    EXPECT_EQ(ack.properties, MqttProperties::empty());

    auto connect = std::get<ConnectMessage>(only(connectFor(V311), d311));
    EXPECT_EQ(connect.properties, MqttProperties::empty());
    EXPECT_EQ(connect.willProperties, MqttProperties::empty());

    // Naming the version here puts the decoder into MQTT 5 form without a CONNECT.
    FrameDecoder d5(1024, V5);
    // PUBACK, PUBREC, PUBREL and PUBCOMP all come back as PubAckMessage. PUBREL is 0x62 because
    // its flags must be 0010. A body of 2 bytes leaves out reason code and properties, which then
    // read as 0 and empty.
    for (uint8_t type : {uint8_t{0x40}, uint8_t{0x50}, uint8_t{0x62}, uint8_t{0x70}}) {
        auto a = std::get<PubAckMessage>(only({type, 0x02, 0x00, 0x05}, d5));
        EXPECT_EQ(a.reasonCode, 0);
        EXPECT_EQ(a.properties, MqttProperties::empty());
        EXPECT_EQ(a.packetId, 5);
    }
    auto sub =
        std::get<SubscribeMessage>(only({0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x00}, d5));
    EXPECT_EQ(sub.properties, MqttProperties::empty());
    EXPECT_EQ(sub.subscriptions.size(), 1u);
}

TEST(FrameDecoder, ServerToClientTypesFromAClientAreDecodedAndTheStreamGoesOn) {
    const Bytes stream = cat(connectFor(V311), {
                                                   0x20, 0x02, 0x00, 0x00,        // CONNACK
                                                   0x90, 0x03, 0x00, 0x01, 0x00,  // SUBACK
                                                   0xB0, 0x02, 0x00, 0x01,        // UNSUBACK
                                                   0xD0, 0x00,                    // PINGRESP
                                                   0xC0, 0x00,                    // PINGREQ
                                               });
    const Drained out = decodeInPieces(stream, {});
    ASSERT_FALSE(out.error.has_value());
    // The CONNECT at index 0 and the five packets after it.
    ASSERT_EQ(out.messages.size(), 6u);
    EXPECT_EQ(messageType(out.messages[1]), MessageType::CONNACK);
    EXPECT_EQ(messageType(out.messages[2]), MessageType::SUBACK);
    EXPECT_EQ(messageType(out.messages[3]), MessageType::UNSUBACK);
    EXPECT_EQ(messageType(out.messages[4]), MessageType::PINGRESP);
    EXPECT_EQ(messageType(out.messages[5]), MessageType::PINGREQ);
}

TEST(FrameDecoder, PublishPropertiesTheNodeDoesNotUseAreStillDecoded) {
    const auto& s = samples::validSamples();
    auto it = std::find_if(s.begin(), s.end(), [](const auto& x) {
        return x.name == "5 PUBLISH QoS 1 with every PUBLISH property";
    });
    ASSERT_NE(it, s.end());
    // Read as a server's packet, because Topic Alias and Subscription Identifier are refused from
    // a client.
    FrameDecoder d(1024, V5, Peer::Server);
    auto p = std::get<PublishMessage>(only(it->wire, d));
    EXPECT_EQ(p.properties->getString(prop::kContentType), "json");
    EXPECT_EQ(p.properties->getInt(prop::kTopicAlias), 3);
    // This property may repeat in a PUBLISH, so both values are kept, in wire order.
    EXPECT_EQ(p.properties->getInts(prop::kSubscriptionIdentifier),
              (std::vector<uint32_t>{129, 2}));
    EXPECT_EQ(*p.properties->getBinary(prop::kCorrelationData), Bytes{0xFF});
    EXPECT_EQ(*p.payload, (Bytes{'{', '}'}));
}

TEST(FrameDecoder, NeedsMoreUntilThePacketIsWhole) {
    FrameDecoder d(1024);
    // 0x83 0x01 is 3 + 1 * 128 = 131: three bytes of topic field and 128 of payload.
    const Bytes publish = {0x30, 0x83, 0x01, 0x00, 0x01, 't'};  // remaining length 131
    d.feed(std::span(publish).first(1));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    d.feed(std::span(publish).subspan(1, 1));  // length byte with continuation
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    d.feed(std::span(publish).subspan(2));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    // Brings the body to 3 + 127 = 130 bytes, one short of whole.
    d.feed(Bytes(127, 'p'));
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    d.feed(Bytes(1, 'p'));
    auto p = std::get<PublishMessage>(std::get<MqttMessage>(d.next()));
    EXPECT_EQ(p.payload->size(), 128u);
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameDecoder, MaximumSizeAppliesToTheRemainingLength) {
    // Writes the length in two bytes, so remaining must lie between 128 and 16383. 200 becomes
    // 0xC8 0x01. The topic field takes 3 bytes and the payload the rest.
    auto publishOf = [](size_t remaining) {
        Bytes b = {0x30,
                   static_cast<uint8_t>(0x80 | (remaining & 0x7F)),
                   static_cast<uint8_t>(remaining >> 7),
                   0x00,
                   0x01,
                   't'};
        return cat(b, Bytes(remaining - 3, 'x'));
    };
    FrameDecoder ok(200);
    EXPECT_EQ(std::get<PublishMessage>(only(publishOf(200), ok)).payload->size(), 197u);

    FrameDecoder tooLarge(200);
    tooLarge.feed(publishOf(201));
    auto e = std::get<DecodeError>(tooLarge.next());
    EXPECT_EQ(e.kind, DecodeErrorKind::PacketTooLarge);
    EXPECT_EQ(e.reason, "packet too large");
    EXPECT_EQ(e.type, MessageType::PUBLISH);
}

TEST(FrameDecoder, ATooLargePacketIsRefusedAtItsHeaderWithoutBufferingItsBody) {
    FrameDecoder d(65535);
    // PINGREQ, then a PUBLISH announcing 268435455 bytes, then the start of its body.
    const Bytes stream = cat({0xC0, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0x7F}, Bytes(4000, 'x'));
    d.feed(stream);
    // Counted before any next(), so feed itself reads the headers and drops the oversized body.
    EXPECT_EQ(d.buffered(), 7u);  // the PINGREQ and the PUBLISH header only
    EXPECT_TRUE(std::holds_alternative<PingReqMessage>(std::get<MqttMessage>(d.next())));
    EXPECT_EQ(std::get<DecodeError>(d.next()).kind, DecodeErrorKind::PacketTooLarge);
    d.feed(Bytes(4000, 'x'));
    EXPECT_EQ(d.buffered(), 0u);

    // The header alone is enough to refuse it.
    FrameDecoder h(65535);
    // 0x04 in the third length byte is 4 * 16384 = 65536, one above the limit.
    h.feed(Bytes{0x30, 0x80, 0x80, 0x04});  // remaining length 65536
    EXPECT_EQ(std::get<DecodeError>(h.next()).kind, DecodeErrorKind::PacketTooLarge);
}

TEST(FrameDecoder, StopsForGoodAfterAFailure) {
    FrameDecoder d(1024);
    // A valid PINGREQ, a PUBLISH at QoS 3, then a valid PINGREQ again.
    d.feed(Bytes{0xC0, 0x00, 0x36, 0x03, 0x00, 0x01, 't', 0xC0, 0x00});
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(d.next()));
    EXPECT_EQ(std::get<DecodeError>(d.next()).reason, "PUBLISH QoS 3");
    EXPECT_TRUE(d.failed());
    // The error is handed out once; after that next() reports NeedMore, and the PINGREQ behind the
    // bad packet is never returned.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    d.feed(Bytes{0xC0, 0x00});
    EXPECT_TRUE(std::holds_alternative<NeedMore>(d.next()));
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameDecoder, ALargePacketInSmallReads) {
    FrameDecoder d(1 << 20);
    PublishMessage p;
    p.qos = 1;
    p.packetId = 77;
    p.topic = "big/one";
    Bytes body(300'000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 31);
    p.payload = std::make_shared<const Bytes>(body);
    Bytes wire;
    ASSERT_TRUE(encode(p, V311, wire));
    // A PINGREQ behind the large packet shows that its end was found exactly.
    wire = cat(wire, {0xC0, 0x00});
    Drained out;
    for (size_t i = 0; i < wire.size(); i += 1000) {
        // The last piece is shorter than 1000, and min keeps subspan within the stream.
        d.feed(std::span(wire).subspan(i, std::min<size_t>(1000, wire.size() - i)));
        drain(d, out);
    }
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(std::get<PublishMessage>(out.messages[0]), p);
    EXPECT_EQ(d.buffered(), 0u);
}

}  // namespace
}  // namespace halvik::codec
