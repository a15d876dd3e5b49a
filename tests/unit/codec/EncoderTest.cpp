// The encoder as the node uses it: the bytes of the replies it builds, the
// version rules, remaining-length boundaries and what cannot be written.

#include "halvik/codec/Encoder.h"

#include <gtest/gtest.h>

#include "CodecSamples.h"
#include "halvik/codec/Codec.h"

namespace halvik::codec {
namespace {

using samples::Bytes;

constexpr auto V31 = MqttVersion::MQTT_3_1;
constexpr auto V311 = MqttVersion::MQTT_3_1_1;
constexpr auto V5 = MqttVersion::MQTT_5;

// Starts from an empty buffer, so the result is the packet alone. EXPECT is used because ASSERT
// cannot return from a function with a value; after a failed encode the caller still compares what
// came back.
Bytes encoded(const MqttMessage& m, MqttVersion v) {
    Bytes out;
    EXPECT_TRUE(encode(m, v, out)) << toString(m);
    return out;
}

// On the wire this set takes one identifier byte, a two-byte length and the text: "hi" gives 0x1F
// 0x00 0x02 'h' 'i', five bytes.
PropertiesPtr reasonString(const std::string& text) {
    auto p = MqttProperties::create();
    p->addString(prop::kReasonString, text);
    return p;
}

// In MQTT 5 an acknowledgement with code 0 and no properties shrinks to its identifier, and
// another code adds one byte without a property length. CONNACK, SUBACK and UNSUBACK keep the
// property length even when it is 0: the SUBACK length 5 is two identifier bytes, that zero and
// two codes.
TEST(Encoder, RepliesTheNodeWrites) {
    struct Case {
        const char* name;
        MqttMessage message;
        MqttVersion version;
        Bytes wire;
    };
    // Rows using this set expect the same short form as those using MqttProperties::empty(), so
    // the encoder has to judge a set by its contents and not by which object it is.
    const auto fresh = MqttProperties::create();  // a new empty set, as MQTT 5 replies use
    const std::vector<Case> cases = {
        {"CONNACK 3.1.1",
         ConnAckMessage{false, 0x00, MqttProperties::empty()},
         V311,
         {0x20, 0x02, 0x00, 0x00}},
        {"CONNACK 3.1 refused",
         ConnAckMessage{false, 0x02, MqttProperties::empty()},
         V31,
         {0x20, 0x02, 0x00, 0x02}},
        {"CONNACK 5 with an empty property list",
         ConnAckMessage{false, 0x00, MqttProperties::empty()},
         V5,
         {0x20, 0x03, 0x00, 0x00, 0x00}},
        {"PINGRESP", PingRespMessage{}, V311, {0xD0, 0x00}},
        {"PINGRESP 5", PingRespMessage{}, V5, {0xD0, 0x00}},
        {"PUBACK",
         PubAckMessage{MessageType::PUBACK, 5, 0x00, MqttProperties::empty()},
         V311,
         {0x40, 0x02, 0x00, 0x05}},
        {"PUBACK 5",
         PubAckMessage{MessageType::PUBACK, 5, 0x00, MqttProperties::empty()},
         V5,
         {0x40, 0x02, 0x00, 0x05}},
        {"PUBACK 5 quota exceeded",
         PubAckMessage{MessageType::PUBACK, 5, 0x97, MqttProperties::empty()},
         V5,
         {0x40, 0x03, 0x00, 0x05, 0x97}},
        {"PUBREC",
         PubAckMessage{MessageType::PUBREC, 6, 0x00, MqttProperties::empty()},
         V311,
         {0x50, 0x02, 0x00, 0x06}},
        {"PUBREC 5 with a new empty set",
         PubAckMessage{MessageType::PUBREC, 6, 0x00, fresh},
         V5,
         {0x50, 0x02, 0x00, 0x06}},
        {"PUBREL",
         PubAckMessage{MessageType::PUBREL, 7, 0x00, MqttProperties::empty()},
         V311,
         {0x62, 0x02, 0x00, 0x07}},
        {"PUBREL 3.1",
         PubAckMessage{MessageType::PUBREL, 7, 0x00, MqttProperties::empty()},
         V31,
         {0x62, 0x02, 0x00, 0x07}},
        {"PUBREL 5 with a new empty set",
         PubAckMessage{MessageType::PUBREL, 7, 0x00, fresh},
         V5,
         {0x62, 0x02, 0x00, 0x07}},
        {"PUBCOMP",
         PubAckMessage{MessageType::PUBCOMP, 8, 0x00, MqttProperties::empty()},
         V311,
         {0x70, 0x02, 0x00, 0x08}},
        {"PUBCOMP 5 not found",
         PubAckMessage{MessageType::PUBCOMP, 8, 0x92, MqttProperties::empty()},
         V5,
         {0x70, 0x03, 0x00, 0x08, 0x92}},
        {"SUBACK 3.1.1 codes",
         SubAckMessage{9, MqttProperties::empty(), {0x01, 0x80}},
         V311,
         {0x90, 0x04, 0x00, 0x09, 0x01, 0x80}},
        {"SUBACK 5 codes",
         SubAckMessage{9, fresh, {0x01, 0x91}},
         V5,
         {0x90, 0x05, 0x00, 0x09, 0x00, 0x01, 0x91}},
        {"SUBACK empty",
         SubAckMessage{9, MqttProperties::empty(), {}},
         V311,
         {0x90, 0x02, 0x00, 0x09}},
        {"UNSUBACK 3.1.1 carries the identifier alone",
         UnsubAckMessage{10, MqttProperties::empty(), {0x00, 0x00, 0x00}},
         V311,
         {0xB0, 0x02, 0x00, 0x0A}},
        {"UNSUBACK 5 three codes",
         UnsubAckMessage{10, fresh, {0x00, 0x00, 0x00}},
         V5,
         {0xB0, 0x06, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.message, c.version), c.wire);
    }
}

TEST(Encoder, PublishPacketIdentifierOnlyAtQos1And2) {
    PublishMessage p;
    p.topic = "a";
    // Set before the QoS 0 case on purpose: the identifier must stay out of the packet although
    // the message holds one.
    p.packetId = 5;
    p.payload = std::make_shared<const Bytes>(Bytes{0x00, 0xAB});
    p.qos = 0;
    // Length 5 is three bytes of topic with its prefix plus two of payload.
    EXPECT_EQ(encoded(p, V311), (Bytes{0x30, 0x05, 0x00, 0x01, 'a', 0x00, 0xAB}));
    p.qos = 1;
    p.retain = true;
    // The first byte is 0x30 with QoS 1 shifted left by one (0x02) and retain (0x01). The
    // identifier raises the length from 5 to 7.
    EXPECT_EQ(encoded(p, V311), (Bytes{0x33, 0x07, 0x00, 0x01, 'a', 0x00, 0x05, 0x00, 0xAB}));
    p.qos = 2;
    p.dup = true;
    p.retain = false;
    // 0x3C is 0x30 with dup (0x08) and QoS 2 (0x04). The zero after the identifier is the empty
    // MQTT 5 property list, which makes the length 8.
    EXPECT_EQ(encoded(p, V5), (Bytes{0x3C, 0x08, 0x00, 0x01, 'a', 0x00, 0x05, 0x00, 0x00, 0xAB}));
    // A payload that is absent is written as an empty one.
    p.payload = nullptr;
    p.qos = 0;
    p.dup = false;
    EXPECT_EQ(encoded(p, V311), (Bytes{0x30, 0x03, 0x00, 0x01, 'a'}));
}

TEST(Encoder, PropertySetsAreIgnoredBeforeMqtt5) {
    auto props = MqttProperties::create();
    props->addString(prop::kContentType, "text");
    props->addUserProperty("k", "v");
    PublishMessage p;
    p.topic = "a";
    p.properties = props;
    p.payload = std::make_shared<const Bytes>(Bytes{'x'});
    // Length 4 is the topic's three bytes and one of payload: not even a zero property length is
    // written.
    EXPECT_EQ(encoded(p, V311), (Bytes{0x30, 0x04, 0x00, 0x01, 'a', 'x'}));
    EXPECT_EQ(encoded(p, V31), (Bytes{0x30, 0x04, 0x00, 0x01, 'a', 'x'}));

    // The reason code goes too, since an acknowledgement before MQTT 5 has room for the identifier
    // only. CONNACK below keeps its code and loses just the string, while DISCONNECT loses both.
    EXPECT_EQ(encoded(PubAckMessage{MessageType::PUBACK, 1, 0x97, reasonString("full")}, V311),
              (Bytes{0x40, 0x02, 0x00, 0x01}));
    EXPECT_EQ(encoded(ConnAckMessage{false, 0x00, reasonString("r")}, V311),
              (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(encoded(DisconnectMessage{0x8E, reasonString("r")}, V311), (Bytes{0xE0, 0x00}));
}

TEST(Encoder, Mqtt5RepliesCarryTheirProperties) {
    // Length 8 is flags, code, the property length 0x05 and the five property bytes. The 0x01 in
    // front is the session flag set by true.
    EXPECT_EQ(encoded(ConnAckMessage{true, 0x00, reasonString("hi")}, V5),
              (Bytes{0x20, 0x08, 0x01, 0x00, 0x05, 0x1F, 0x00, 0x02, 'h', 'i'}));
    // With properties the reason code is written even when it is 0.
    EXPECT_EQ(encoded(PubAckMessage{MessageType::PUBACK, 1, 0x00, reasonString("ok")}, V5),
              (Bytes{0x40, 0x09, 0x00, 0x01, 0x00, 0x05, 0x1F, 0x00, 0x02, 'o', 'k'}));
    // DISCONNECT has no identifier, so the code comes first: one code byte, one property length
    // and four property bytes make 6.
    EXPECT_EQ(encoded(DisconnectMessage{0x00, reasonString("x")}, V5),
              (Bytes{0xE0, 0x06, 0x00, 0x04, 0x1F, 0x00, 0x01, 'x'}));
}

// The version passed to encode differs from the message's own in both cases, and the message's has
// to win: it decides the protocol name, the level and whether properties are written.
TEST(Encoder, ConnectIsWrittenInItsOwnVersion) {
    ConnectMessage c;
    c.version = V31;
    c.cleanSession = true;
    c.clientId = "c";
    c.properties = reasonString("ignored");
    // Length 15 is 8 for the prefixed name, 1 level, 1 flags, 2 keep alive and 3 client
    // identifier. The flags byte 0x02 is the clean session bit. The reason string is dropped
    // because the message is 3.1.
    EXPECT_EQ(encoded(c, V5), (Bytes{0x10, 0x0F, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03,
                                     0x02, 0x00, 0x00, 0x00, 0x01, 'c'}));
    c.version = V5;
    c.properties = MqttProperties::empty();
    // The name is two bytes shorter but an empty property list adds one, so the length is 14.
    EXPECT_EQ(encoded(c, V311), (Bytes{0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00,
                                       0x00, 0x00, 0x00, 0x01, 'c'}));
}

// Remaining lengths at the edges of one, two, three and four length bytes.
TEST(Encoder, RemainingLengthBoundaries) {
    struct Case {
        size_t remaining;
        Bytes lengthBytes;
    };
    const std::vector<Case> cases = {
        {3, {0x03}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16'383, {0xFF, 0x7F}},
        {16'384, {0x80, 0x80, 0x01}},
        {2'097'151, {0xFF, 0xFF, 0x7F}},
        {2'097'152, {0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remaining);
        PublishMessage p;
        p.topic = "t";  // 3 bytes with its length
        // QoS 0 in 3.1.1 has neither identifier nor properties, so topic and payload alone make up
        // the remaining length. For 128 the payload is 125 bytes.
        p.payload = std::make_shared<const Bytes>(c.remaining - 3, 0x5A);
        Bytes out;
        // ASSERT here and on the size, because the slice below would run past the end of a short
        // buffer.
        ASSERT_TRUE(encode(p, V311, out));
        // One type byte, the length bytes and the body: 1 + 2 + 128 = 131 for the third case.
        ASSERT_EQ(out.size(), 1 + c.lengthBytes.size() + c.remaining);
        // Each length byte holds seven bits, lowest first, with the top bit set while more follow.
        // So 127 fits in 0x7F, and 128 becomes 0x80 0x01, that is 0 + 1 * 128.
        EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + c.lengthBytes.size()), c.lengthBytes);

        FrameDecoder d(kMaxRemainingLength);
        d.feed(out);
        DecodeResult r = d.next();
        ASSERT_TRUE(std::holds_alternative<MqttMessage>(r));
        // Reading the packet back shows that the decoder takes the same boundaries, up to the
        // four-byte length.
        EXPECT_EQ(std::get<PublishMessage>(std::get<MqttMessage>(r)), p);
    }
}

// A refused message must leave the output as it was, so a caller can keep appending packets to one
// buffer.
TEST(Encoder, WhatCannotBeWrittenAppendsNothing) {
    PublishMessage longTopic;
    // One byte more than a two-byte length prefix can express.
    longTopic.topic.assign(65536, 'a');
    PublishMessage noId;
    noId.topic = "a";
    noId.qos = 1;  // packet identifier left at -1
    PublishMessage qos3;
    qos3.topic = "a";
    qos3.qos = 3;
    auto badAlias = MqttProperties::create();
    // The set takes a string under an identifier whose value is an integer, so the mismatch has to
    // be caught when encoding.
    badAlias->addString(prop::kTopicAlias, "not a number");
    PublishMessage withBadAlias;
    withBadAlias.topic = "a";
    withBadAlias.properties = badAlias;
    auto wideByte = MqttProperties::create();
    // The smallest value that no longer fits in one byte; cut to its low byte it would be written
    // as 0.
    wideByte->addInt(prop::kPayloadFormatIndicator, 256);
    PublishMessage withWideByte;
    withWideByte.topic = "a";
    withWideByte.properties = wideByte;
    auto unknown = MqttProperties::create();
    unknown->addInt(0x07, 1);
    SubAckMessage withUnknown{1, unknown, {0x00}};
    ConnectMessage longPassword;
    // Both flags are set because 3.1.1 does not allow a password without a user name; the length
    // is then what makes this message unwritable.
    longPassword.usernameFlag = longPassword.passwordFlag = true;
    longPassword.password = std::make_shared<const Bytes>(70'000, 'p');

    // The property rows need V5: under an earlier version the sets are ignored, and those messages
    // would encode.
    const std::vector<std::pair<const char*, std::pair<MqttMessage, MqttVersion>>> cases = {
        {"topic over 65535 bytes", {longTopic, V311}},
        {"QoS 1 without packet identifier", {noId, V311}},
        {"QoS 3", {qos3, V311}},
        {"string value for a Two Byte Integer property", {withBadAlias, V5}},
        {"Byte property above 255", {withWideByte, V5}},
        {"property identifier MQTT 5 does not define", {withUnknown, V5}},
        {"password over 65535 bytes", {longPassword, V311}},
        {"AUTH before MQTT 5", {AuthMessage{}, V311}},
        {"acknowledgement of another type", {PubAckMessage{MessageType::PUBLISH, 1, 0, {}}, V311}},
        {"packet identifier above 65535", {PubAckMessage{MessageType::PUBACK, 65536, 0, {}}, V311}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        // Starting with two bytes shows both a partly written packet and a buffer that was cleared
        // on failure.
        Bytes out = {0x01, 0x02};
        EXPECT_FALSE(encode(c.first, c.second, out));
        EXPECT_EQ(out, (Bytes{0x01, 0x02}));
    }
}

}  // namespace
}  // namespace halvik::codec
