// Inputs the decoder refuses, each with the failure it must report.

#include <gtest/gtest.h>

#include "CodecSamples.h"
#include "halvik/codec/Codec.h"

namespace halvik::codec {
namespace {

using samples::Bytes;
using K = DecodeErrorKind;

struct Bad {
    const char* name;
    MqttVersion version;  // the form the decoder reads in
    Bytes wire;
    DecodeErrorKind kind;
    std::string reason;
};

constexpr auto V31 = MqttVersion::MQTT_3_1;
constexpr auto V311 = MqttVersion::MQTT_3_1_1;
constexpr auto V5 = MqttVersion::MQTT_5;

// clang-format off
const std::vector<Bad> kBad = {
    // ---- fixed header
    {"type 0", V311, {0x00, 0x00}, K::Malformed, "reserved packet type"},
    {"AUTH before MQTT 5", V311, {0xF0, 0x00}, K::Malformed, "reserved packet type"},
    {"AUTH in MQTT 3.1", V31, {0xF0, 0x00}, K::Malformed, "reserved packet type"},
    {"PINGREQ flags 0001", V311, {0xC1, 0x00}, K::Malformed, "invalid fixed header flags"},
    {"CONNECT flags 0010", V311, {0x12, 0x00}, K::Malformed, "invalid fixed header flags"},
    {"PUBACK flags 0010", V5, {0x42, 0x02, 0x00, 0x01}, K::Malformed, "invalid fixed header flags"},
    {"PUBREL flags 0000", V311, {0x60, 0x02, 0x00, 0x01}, K::Malformed, "invalid fixed header flags"},
    {"PUBREL with DUP after 3.1", V311, {0x6A, 0x02, 0x00, 0x01}, K::Malformed, "invalid fixed header flags"},
    {"PUBREL flags 1011 in 3.1", V31, {0x6B, 0x02, 0x00, 0x01}, K::Malformed, "invalid fixed header flags"},
    {"SUBSCRIBE flags 0000", V311, {0x80, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}, K::Malformed, "invalid fixed header flags"},
    {"UNSUBSCRIBE flags 0011", V5, {0xA3, 0x02, 0x00, 0x01}, K::Malformed, "invalid fixed header flags"},
    {"DISCONNECT flags 1000", V5, {0xE8, 0x00}, K::Malformed, "invalid fixed header flags"},
    {"PUBLISH QoS 3", V311, {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, K::Malformed, "PUBLISH QoS 3"},
    {"remaining length of five bytes", V311, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, K::Malformed, "remaining length exceeds four bytes"},

    // ---- lengths that do not fit the body
    {"PUBLISH topic longer than packet", V311, {0x30, 0x03, 0x00, 0x05, 't'}, K::Malformed, "truncated packet"},
    {"PUBLISH QoS 1 without packet identifier", V311, {0x32, 0x03, 0x00, 0x01, 't'}, K::Malformed, "truncated packet"},
    {"PUBACK with one byte", V311, {0x40, 0x01, 0x00}, K::Malformed, "truncated packet"},
    {"PUBACK 3.1.1 with reason code", V311, {0x40, 0x03, 0x00, 0x01, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"PINGREQ with a body", V5, {0xC0, 0x01, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"PINGRESP with a body", V311, {0xD0, 0x01, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"DISCONNECT 3.1.1 with a body", V311, {0xE0, 0x01, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"UNSUBACK 3.1.1 with reason codes", V311, {0xB0, 0x03, 0x00, 0x01, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"CONNACK 3.1.1 with property length", V311, {0x20, 0x03, 0x00, 0x00, 0x00}, K::Malformed, "unexpected bytes after packet"},
    {"CONNACK 5 without property length", V5, {0x20, 0x02, 0x00, 0x00}, K::Malformed, "truncated packet"},
    {"SUBSCRIBE filter without options", V311, {0x82, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'}, K::Malformed, "truncated packet"},
    {"SUBSCRIBE 5 without property length", V5, {0x82, 0x02, 0x00, 0x01}, K::Malformed, "truncated packet"},
    {"UNSUBSCRIBE filter cut short", V311, {0xA2, 0x04, 0x00, 0x01, 0x00, 0x02}, K::Malformed, "truncated packet"},

    // ---- strings
    {"overlong encoding", V311, {0x30, 0x04, 0x00, 0x02, 0xC0, 0xAF}, K::Malformed, "string is not well-formed UTF-8"},
    {"overlong three-byte form", V311, {0x30, 0x05, 0x00, 0x03, 0xE0, 0x80, 0xAF}, K::Malformed, "string is not well-formed UTF-8"},
    {"UTF-16 surrogate", V311, {0x30, 0x05, 0x00, 0x03, 0xED, 0xA0, 0x80}, K::Malformed, "string is not well-formed UTF-8"},
    {"above U+10FFFF", V311, {0x30, 0x06, 0x00, 0x04, 0xF4, 0x90, 0x80, 0x80}, K::Malformed, "string is not well-formed UTF-8"},
    {"lone continuation byte", V311, {0x30, 0x03, 0x00, 0x01, 0x80}, K::Malformed, "string is not well-formed UTF-8"},
    {"sequence cut by the string end", V311, {0x30, 0x05, 0x00, 0x02, 0xE2, 0x82, 'x'}, K::Malformed, "string is not well-formed UTF-8"},
    {"byte 0xFF", V311, {0x30, 0x03, 0x00, 0x01, 0xFF}, K::Malformed, "string is not well-formed UTF-8"},
    {"U+0000 in topic", V311, {0x30, 0x05, 0x00, 0x03, 'a', 0x00, 'b'}, K::Malformed, "string contains U+0000"},
    {"U+0000 in filter", V311, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}, K::Malformed, "string contains U+0000"},
    {"ill-formed client identifier", V311,
     {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 0xC1},
     K::Malformed, "string is not well-formed UTF-8"},

    // ---- PUBLISH
    {"topic with +", V311, {0x30, 0x05, 0x00, 0x03, 'a', '/', '+'}, K::Malformed, "topic name contains wildcard"},
    {"topic with #", V5, {0x30, 0x04, 0x00, 0x01, '#', 0x00}, K::Malformed, "topic name contains wildcard"},
    {"empty topic 3.1.1", V311, {0x30, 0x02, 0x00, 0x00}, K::Malformed, "empty topic name"},
    {"empty topic 5 without alias", V5, {0x30, 0x03, 0x00, 0x00, 0x00}, K::Malformed, "empty topic name"},
    {"PUBLISH QoS 1 packet identifier 0", V311, {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}, K::Malformed, "packet identifier 0"},

    // ---- packet identifier 0 elsewhere
    {"PUBACK packet identifier 0", V311, {0x40, 0x02, 0x00, 0x00}, K::Malformed, "packet identifier 0"},
    {"PUBREL packet identifier 0", V5, {0x62, 0x02, 0x00, 0x00}, K::Malformed, "packet identifier 0"},
    {"SUBSCRIBE packet identifier 0", V311, {0x82, 0x06, 0x00, 0x00, 0x00, 0x01, 'a', 0x00}, K::Malformed, "packet identifier 0"},
    {"SUBACK packet identifier 0", V311, {0x90, 0x03, 0x00, 0x00, 0x00}, K::Malformed, "packet identifier 0"},
    {"UNSUBSCRIBE packet identifier 0", V311, {0xA2, 0x05, 0x00, 0x00, 0x00, 0x01, 'a'}, K::Malformed, "packet identifier 0"},
    {"UNSUBACK packet identifier 0", V311, {0xB0, 0x02, 0x00, 0x00}, K::Malformed, "packet identifier 0"},

    // ---- SUBSCRIBE options
    {"3.1.1 option bit 2", V311, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x04}, K::Malformed, "reserved subscription option bits set"},
    {"3.1.1 option bit 7", V311, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x80}, K::Malformed, "reserved subscription option bits set"},
    {"subscription QoS 3", V311, {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03}, K::Malformed, "subscription QoS 3"},
    {"5 retain handling 3", V5, {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x30}, K::Malformed, "retain handling 3"},
    {"5 option bit 6", V5, {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x40}, K::Malformed, "reserved subscription option bits set"},

    // ---- CONNACK
    {"CONNACK reserved flag", V311, {0x20, 0x02, 0x02, 0x00}, K::Malformed, "CONNACK reserved flags set"},

    // ---- CONNECT
    {"protocol MQTT level 3", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x03, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::UnacceptableProtocolVersion, "unacceptable protocol version"},
    {"protocol MQIsdp level 4", V311,
     {0x10, 0x0E, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::UnacceptableProtocolVersion, "unacceptable protocol version"},
    {"protocol MQTT level 6", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x06, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::UnacceptableProtocolVersion, "unacceptable protocol version"},
    {"protocol name mqtt", V311,
     {0x10, 0x0C, 0x00, 0x04, 'm', 'q', 't', 't', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::UnacceptableProtocolVersion, "unacceptable protocol version"},
    {"protocol level missing", V311, {0x10, 0x06, 0x00, 0x04, 'M', 'Q', 'T', 'T'}, K::Malformed, "truncated packet"},
    {"3.1 empty client identifier", V31,
     {0x10, 0x0E, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::IdentifierRejected, "identifier rejected"},
    {"3.1 client identifier of 24 characters", V31,
     samples::cat({0x10, 0x26, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x02, 0x00, 0x00,
                   0x00, 0x18}, Bytes(24, 'x')),
     K::IdentifierRejected, "identifier rejected"},
    {"reserved connect flag", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x03, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "CONNECT reserved flag set"},
    {"will QoS 3", V311,
     {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x1E, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 't', 0x00, 0x01, 'x'},
     K::Malformed, "will QoS 3"},
    {"will QoS 3 with will flag clear", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x18, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "will QoS 3"},
    {"will topic with +", V311,
     {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, '+', 0x00, 0x01, 'x'},
     K::Malformed, "will topic contains wildcard"},
    {"will topic with #", V5,
     {0x10, 0x15, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x03, 'a', '/', '#', 0x00, 0x00},
     K::Malformed, "will topic contains wildcard"},
    {"empty will topic", V311,
     {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00},
     K::Malformed, "empty topic name"},
    {"will flag without will fields", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "truncated packet"},
    {"3.1.1 password without user name", V311,
     {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x42, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x02, 'p', 'w'},
     K::Malformed, "password flag without user name flag"},
    {"3.1 password without user name", V31,
     {0x10, 0x13, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x42, 0x00, 0x00, 0x00, 0x01,
      'c', 0x00, 0x02, 'p', 'w'},
     K::Malformed, "password flag without user name flag"},
    {"user name flag without user name", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x82, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "truncated packet"},
    {"keep alive cut short", V311,
     {0x10, 0x09, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00},
     K::Malformed, "truncated packet"},
    {"CONNECT with a byte too many", V311,
     {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "unexpected bytes after packet"},
    {"5 CONNECT without property length", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "truncated packet"},

    // ---- MQTT 5 properties
    {"Topic Alias in CONNECT", V311,
     {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
      0x03, 0x23, 0x00, 0x01,            // property length 3: topic alias 1
      0x00, 0x00},
     K::Malformed, "property not defined for packet type"},
    {"Will Delay Interval in CONNECT properties", V311,
     {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
      0x05, 0x18, 0x00, 0x00, 0x00, 0x01, // property length 5: will delay interval 1
      0x00, 0x00},
     K::Malformed, "property not defined for packet type"},
    {"Session Expiry in will properties", V311,
     {0x10, 0x19, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x05, 0x11, 0x00, 0x00, 0x00, 0x01, // will property length 5: session expiry 1
      0x00, 0x01, 't', 0x00, 0x01, 'x'},
     K::Malformed, "property not defined for packet type"},
    {"undefined identifier 0x07", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x07, 0x00}, K::Malformed, "property not defined for packet type"},
    {"identifier 0x80", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x80, 0x01}, K::Malformed, "property not defined for packet type"},
    {"Reason String in PUBLISH", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x04, 0x1F, 0x00, 0x01, 'r'}, K::Malformed, "property not defined for packet type"},
    {"Topic Alias in PUBACK", V5, {0x40, 0x07, 0x00, 0x01, 0x00, 0x03, 0x23, 0x00, 0x01}, K::Malformed, "property not defined for packet type"},
    {"Session Expiry in AUTH", V5, {0xF0, 0x07, 0x18, 0x05, 0x11, 0x00, 0x00, 0x00, 0x01}, K::Malformed, "property not defined for packet type"},
    {"Reason String in UNSUBSCRIBE", V5, {0xA2, 0x0A, 0x00, 0x01, 0x04, 0x1F, 0x00, 0x01, 'r', 0x00, 0x01, 'a'}, K::Malformed, "property not defined for packet type"},
    {"Message Expiry twice", V5,
     {0x30, 0x0E, 0x00, 0x01, 't',
      0x0A, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x02}, // two message expiry intervals
     K::Malformed, "property given more than once"},
    {"Subscription Identifier twice in SUBSCRIBE", V5,
     {0x82, 0x0B, 0x00, 0x01, 0x04, 0x0B, 0x01, 0x0B, 0x02, 0x00, 0x01, 'a', 0x00},
     K::Malformed, "property given more than once"},
    {"Reason String twice in DISCONNECT", V5,
     {0xE0, 0x0A, 0x00, 0x08, 0x1F, 0x00, 0x01, 'a', 0x1F, 0x00, 0x01, 'b'},
     K::Malformed, "property given more than once"},
    {"Payload Format Indicator 2", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x01, 0x02}, K::Malformed, "invalid property value"},
    {"Topic Alias 0", V5, {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x00}, K::Malformed, "invalid property value"},
    {"Subscription Identifier 0", V5, {0x82, 0x09, 0x00, 0x01, 0x02, 0x0B, 0x00, 0x00, 0x01, 'a', 0x00}, K::Malformed, "invalid property value"},
    {"Receive Maximum 0", V311,
     {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
      0x03, 0x21, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "invalid property value"},
    {"Maximum QoS 2 in CONNACK", V5, {0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x02}, K::Malformed, "invalid property value"},
    {"property length beyond packet", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x09, 0x01, 0x01}, K::Malformed, "truncated packet"},
    {"property value beyond property length", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x02, 0x02, 0x00, 0x00, 0x01}, K::Malformed, "truncated packet"},
    {"property length of five bytes", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x80, 0x80, 0x80, 0x80, 0x01}, K::Malformed, "variable byte integer exceeds four bytes"},
    {"Subscription Identifier of five bytes", V5,
     {0x30, 0x0A, 0x00, 0x01, 't', 0x06, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     K::Malformed, "variable byte integer exceeds four bytes"},
    {"ill-formed Content Type", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x04, 0x03, 0x00, 0x01, 0xC0}, K::Malformed, "string is not well-formed UTF-8"},
    {"U+0000 in user property value", V5,
     {0x30, 0x0B, 0x00, 0x01, 't', 0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 0x00},
     K::Malformed, "string contains U+0000"},
    {"user property without value", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x04, 0x26, 0x00, 0x01, 'k'}, K::Malformed, "truncated packet"},
    {"PUBACK property length beyond packet", V5, {0x40, 0x04, 0x00, 0x01, 0x00, 0x05}, K::Malformed, "truncated packet"},
    {"UNSUBACK 5 without property length", V5, {0xB0, 0x02, 0x00, 0x01}, K::Malformed, "truncated packet"},
};
// clang-format on

TEST(Malformed, EachInputGivesItsFailure) {
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(1 << 20, c.version);
        decoder.feed(c.wire);
        DecodeResult r = decoder.next();
        auto* e = std::get_if<DecodeError>(&r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->reason, c.reason);
        const uint8_t typeNibble = c.wire[0] >> 4;
        if (typeNibble == 0)
            EXPECT_FALSE(e->type.has_value());
        else
            EXPECT_EQ(e->type, static_cast<MessageType>(typeNibble));
        EXPECT_TRUE(decoder.failed());
    }
}

// The failure comes the same however the bytes arrive, and only once it is due.
TEST(Malformed, FailureIsTheSameInAnySplit) {
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(1 << 20, c.version);
        std::optional<DecodeError> error;
        for (size_t i = 0; i < c.wire.size() && !error; ++i) {
            decoder.feed(std::span(c.wire).subspan(i, 1));
            DecodeResult r = decoder.next();
            ASSERT_FALSE(std::holds_alternative<MqttMessage>(r));
            if (auto* e = std::get_if<DecodeError>(&r))
                error = *e;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->reason, c.reason);
    }
}

TEST(Malformed, ThreeOneClientIdentifierLimitCountsCharacters) {
    auto connect31 = [](const Bytes& id) {
        Bytes b = {0x10, static_cast<uint8_t>(14 + id.size()),
                   0x00, 0x06,
                   'M',  'Q',
                   'I',  's',
                   'd',  'p',
                   0x03, 0x02,
                   0x00, 0x00,
                   0x00, static_cast<uint8_t>(id.size())};
        return samples::cat(b, id);
    };
    auto result = [](const Bytes& wire) {
        FrameDecoder d(1 << 20);
        d.feed(wire);
        return d.next();
    };
    Bytes e23, e24;  // U+00E9 is two bytes, one character
    for (int i = 0; i < 23; ++i)
        e23.insert(e23.end(), {0xC3, 0xA9});
    e24 = samples::cat(e23, {0xC3, 0xA9});

    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(Bytes(1, 'x')))));
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(Bytes(23, 'x')))));
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(e23))));
    auto r = result(connect31(e24));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_EQ(std::get<DecodeError>(r).kind, DecodeErrorKind::IdentifierRejected);

    // 3.1.1 takes any length.
    Bytes long311 = {0x10, 0x24, 0x00, 0x04, 'M',  'Q',  'T',
                     'T',  0x04, 0x02, 0x00, 0x00, 0x00, 0x18};
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(samples::cat(long311, Bytes(24, 'x')))));
}

}  // namespace
}  // namespace halvik::codec
