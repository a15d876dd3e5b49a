// Inputs the decoder refuses, each with the failure it must report.

#include <gtest/gtest.h>

#include "CodecSamples.h"
#include "halvik/codec/Codec.h"

namespace halvik::codec {
namespace {

using samples::Bytes;
using K = DecodeErrorKind;

// Checks which packets the decoder refuses and where the refusals end. Most inputs are rows of
// kBad, and two tests run every row through a new decoder, once whole and once byte by byte,
// comparing the error with the one the row names. The later tests build their own packets to pin
// the limits from both sides: what a server may send but a client may not, the deepest topic that
// passes, the flags MQTT 3.1 lets through and the longest client identifier it takes. A new
// refusal needs just a new row; row order has no effect, as decoders are not shared.
struct Bad {
    // Put into the trace, so a failed check names its row.
    const char* name;
    MqttVersion version;  // the form the decoder reads in
    // A single packet, first byte first. It must not be empty, because the expected packet type is
    // read from wire[0].
    Bytes wire;
    // The broad class of the failure. Many rows share Malformed or ProtocolError, so it can't tell
    // by itself which check refused the packet.
    DecodeErrorKind kind;
    // Compared as exact text, so rewording a message in the decoder means changing every row that
    // expects it.
    std::string reason;
    // Comes last and has a default, so a row that reads a client's packet can leave it out. The
    // rows that name Peer::Server show refusals that hold for a server too, such as Topic Alias 0.
    Peer peer = Peer::Client;  // whose packets the decoder reads
};

// "/" repeated: a topic of n + 1 empty levels.
Bytes slashes(size_t n) {
    // The parentheses matter: Bytes{n, '/'} would be a list of two bytes instead of n slashes.
    return Bytes(n, '/');
}

// Rows in this form cover AUTH, a PUBREL with flags 1011, client identifiers of 0 and 24
// characters, and a password without a user name.
constexpr auto V31 = MqttVersion::MQTT_3_1;
// Also the starting form of nearly all MQTT 5 CONNECT rows, since the level byte inside the packet
// decides how the rest is read. In "5 CONNECT without property length" the last two bytes are 00
// 00. Level 5 takes the first as property length 0 and finds half a length field for the client
// identifier, hence "truncated packet"; level 4 would read them as an empty identifier and accept
// the packet.
constexpr auto V311 = MqttVersion::MQTT_3_1_1;
// Rows in this form need no CONNECT in front, because the version goes straight to the decoder. In
// a PUBLISH the property length then sits between the topic, or the packet identifier if there is
// one, and the payload: 00 01 't' 02 01 02 is topic "t", two bytes of properties, and property
// 0x01 with the value 2.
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
    {"remaining length 0 in two bytes", V311, {0xC0, 0x80, 0x00}, K::Malformed, "variable byte integer not in its shortest form"},
    {"remaining length 3 in three bytes", V311, {0x30, 0x83, 0x80, 0x00, 0x00, 0x01, 't'}, K::Malformed, "variable byte integer not in its shortest form"},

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
    {"topic with +", V311, {0x30, 0x05, 0x00, 0x03, 'a', '/', '+'}, K::ProtocolError, "topic name contains wildcard"},
    {"topic with #", V5, {0x30, 0x04, 0x00, 0x01, '#', 0x00}, K::ProtocolError, "topic name contains wildcard"},
    {"empty topic 3.1.1", V311, {0x30, 0x02, 0x00, 0x00}, K::ProtocolError, "empty topic name"},
    {"empty topic 5 without alias", V5, {0x30, 0x03, 0x00, 0x00, 0x00}, K::ProtocolError, "empty topic name"},
    {"PUBLISH QoS 1 packet identifier 0", V311, {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}, K::Malformed, "packet identifier 0"},
    {"DUP on QoS 0", V311, {0x38, 0x03, 0x00, 0x01, 't'}, K::Malformed, "DUP set on a QoS 0 PUBLISH"},
    {"DUP on QoS 0 from a server", V5, {0x38, 0x04, 0x00, 0x01, 't', 0x00}, K::Malformed, "DUP set on a QoS 0 PUBLISH", Peer::Server},
    {"topic of 201 levels", V311,
     samples::cat({0x30, 0xCA, 0x01, 0x00, 0xC8}, slashes(200)),   // remaining length 202, topic of 200 "/"
     K::ProtocolError, "topic name has too many levels"},
    {"Topic Alias from a client", V5,
     {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x01},       // property length 3: topic alias 1
     K::TopicAliasInvalid, "Topic Alias without a Topic Alias Maximum"},
    {"empty topic with Topic Alias from a client", V5,
     {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01},
     K::TopicAliasInvalid, "Topic Alias without a Topic Alias Maximum"},
    {"Subscription Identifier from a client", V5,
     {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x0B, 0x01},             // property length 2: subscription identifier 1
     K::ProtocolError, "Subscription Identifier from a client"},
    {"Response Topic with #", V5,
     {0x30, 0x08, 0x00, 0x01, 't', 0x04, 0x08, 0x00, 0x01, '#'},  // property length 4: response topic "#"
     K::ProtocolError, "Response Topic contains wildcard"},
    {"Topic Alias 0 from a server", V5, {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x00}, K::ProtocolError, "invalid property value", Peer::Server},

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
    {"5 retain handling 3", V5, {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x30}, K::ProtocolError, "retain handling 3"},
    {"5 option bit 6", V5, {0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 'a', 0x40}, K::Malformed, "reserved subscription option bits set"},
    {"No Local on a shared subscription", V5,
     {0x82, 0x10, 0x00, 0x01, 0x00,
      0x00, 0x0A, '$', 's', 'h', 'a', 'r', 'e', '/', 'g', '/', 'a', // filter "$share/g/a"
      0x04},                                                        // options: No Local
     K::ProtocolError, "No Local on a shared subscription"},

    // ---- SUBSCRIBE and UNSUBSCRIBE without any filter
    {"SUBSCRIBE without filter", V311, {0x82, 0x02, 0x00, 0x01}, K::ProtocolError, "no topic filter"},
    {"5 SUBSCRIBE without filter", V5, {0x82, 0x03, 0x00, 0x01, 0x00}, K::ProtocolError, "no topic filter"},
    {"UNSUBSCRIBE without filter", V311, {0xA2, 0x02, 0x00, 0x01}, K::ProtocolError, "no topic filter"},
    {"5 UNSUBSCRIBE without filter", V5, {0xA2, 0x03, 0x00, 0x01, 0x00}, K::ProtocolError, "no topic filter"},

    // ---- reason codes a packet type does not define
    {"PUBACK reason 0x92", V5, {0x40, 0x03, 0x00, 0x01, 0x92}, K::ProtocolError, "reason code not defined for packet type"},
    {"PUBREC reason 0x01", V5, {0x50, 0x03, 0x00, 0x01, 0x01}, K::ProtocolError, "reason code not defined for packet type"},
    {"PUBREL reason 0x97", V5, {0x62, 0x03, 0x00, 0x01, 0x97}, K::ProtocolError, "reason code not defined for packet type"},
    {"PUBCOMP reason 0x80", V5, {0x70, 0x03, 0x00, 0x01, 0x80}, K::ProtocolError, "reason code not defined for packet type"},
    {"DISCONNECT 0x8E from a client", V5, {0xE0, 0x01, 0x8E}, K::ProtocolError, "reason code not defined for packet type"},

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
    {"5 reserved connect flag", V311,
     {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
     K::Malformed, "CONNECT reserved flag set"},
    {"will QoS 1 without will flag", V311,
     {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x0A, 0x00, 0x00, 0x00, 0x00}, // flags: will QoS 1, clean
     K::Malformed, "will QoS or will retain without will flag"},
    {"5 will retain without will flag", V311,
     {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00}, // flags: will retain, clean
     K::Malformed, "will QoS or will retain without will flag"},
    {"will topic of 201 levels", V311,
     samples::cat(samples::cat({0x10, 0xD9, 0x01,                       // remaining length 217
                                0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x06, 0x00, 0x00,
                                0x00, 0x00,                             // client identifier ""
                                0x00, 0xC8}, slashes(200)),             // will topic of 200 "/"
                  {0x00, 0x01, 'x'}),                                   // will message "x"
     K::ProtocolError, "will topic has too many levels"},
    {"Authentication Data without Authentication Method", V311,
     {0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
      0x04, 0x16, 0x00, 0x01, 'x',       // property length 4: authentication data "x"
      0x00, 0x00},
     K::ProtocolError, "authentication data without method"},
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
     K::ProtocolError, "property given more than once"},
    {"Subscription Identifier twice in SUBSCRIBE", V5,
     {0x82, 0x0B, 0x00, 0x01, 0x04, 0x0B, 0x01, 0x0B, 0x02, 0x00, 0x01, 'a', 0x00},
     K::ProtocolError, "property given more than once"},
    {"Reason String twice in DISCONNECT", V5,
     {0xE0, 0x0A, 0x00, 0x08, 0x1F, 0x00, 0x01, 'a', 0x1F, 0x00, 0x01, 'b'},
     K::ProtocolError, "property given more than once"},
    {"Payload Format Indicator 2", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x01, 0x02}, K::ProtocolError, "invalid property value"},
    {"Topic Alias 0", V5, {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x00}, K::ProtocolError, "invalid property value"},
    {"Subscription Identifier 0", V5, {0x82, 0x09, 0x00, 0x01, 0x02, 0x0B, 0x00, 0x00, 0x01, 'a', 0x00}, K::ProtocolError, "invalid property value"},
    {"Receive Maximum 0", V311,
     {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x00,
      0x03, 0x21, 0x00, 0x00, 0x00, 0x00},
     K::ProtocolError, "invalid property value"},
    {"Maximum QoS 2 in CONNACK", V5, {0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x02}, K::ProtocolError, "invalid property value"},
    {"property length beyond packet", V5, {0x30, 0x06, 0x00, 0x01, 't', 0x09, 0x01, 0x01}, K::Malformed, "truncated packet"},
    {"property value beyond property length", V5, {0x30, 0x08, 0x00, 0x01, 't', 0x02, 0x02, 0x00, 0x00, 0x01}, K::Malformed, "truncated packet"},
    {"property length 0 in two bytes", V5, {0x30, 0x05, 0x00, 0x01, 't', 0x80, 0x00}, K::Malformed, "variable byte integer not in its shortest form"},
    {"Subscription Identifier 1 in two bytes", V5,
     {0x82, 0x0A, 0x00, 0x01, 0x03, 0x0B, 0x81, 0x00, 0x00, 0x01, 'a', 0x00},
     K::Malformed, "variable byte integer not in its shortest form"},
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
    // Each row gets its own decoder, because one that has failed yields nothing more.
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.name);
        // The limit of 1048576 is far above the longest row, which has 220 bytes, so no row ends
        // as PacketTooLarge before the check it is meant for.
        FrameDecoder decoder(1 << 20, c.version, c.peer);
        decoder.feed(c.wire);
        DecodeResult r = decoder.next();
        auto* e = std::get_if<DecodeError>(&r);
        // Fatal, since e is dereferenced below. A row that is wrongly accepted therefore ends the
        // test, and the rows after it are not run; the softer checks that follow let the loop go
        // on.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, c.kind);
        // The text also pins the order of the checks where a packet breaks several rules. Connect
        // flags 0x18 set will QoS 3 with the will flag clear, and the row expects "will QoS 3", so
        // that check has to come before the one for will bits without a will.
        EXPECT_EQ(e->reason, c.reason);
        // The packet type is the high half of the first byte: 0xE0 >> 4 is 14, DISCONNECT. The low
        // half holds the flags.
        const uint8_t typeNibble = c.wire[0] >> 4;
        // Type 0 is no MessageType, so the error carries none. Any other type is reported even
        // when it is refused in the current form: AUTH before MQTT 5 gives "reserved packet type"
        // and still names type 15.
        if (typeNibble == 0)
            EXPECT_FALSE(e->type.has_value());
        else
            EXPECT_EQ(e->type, static_cast<MessageType>(typeNibble));
        // Checked after next(), so it also shows that handing out the error does not reset the
        // decoder.
        EXPECT_TRUE(decoder.failed());
    }
}

// The failure comes the same however the bytes arrive, and only once it is due.
TEST(Malformed, FailureIsTheSameInAnySplit) {
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.name);
        // Built with the same arguments as in the test above, so the way the bytes are fed is the
        // only difference between the two.
        FrameDecoder decoder(1 << 20, c.version, c.peer);
        std::optional<DecodeError> error;
        // Stops at the first error, because next() reports it only once and NeedMore from then on.
        // The error may come before the last byte: a bad fixed header can be refused with the body
        // still to come.
        for (size_t i = 0; i < c.wire.size() && !error; ++i) {
            decoder.feed(std::span(c.wire).subspan(i, 1));
            DecodeResult r = decoder.next();
            // No prefix of a bad packet may pass as a message. This would catch a decoder that
            // took a packet for complete before all the bytes its length announces had arrived.
            ASSERT_FALSE(std::holds_alternative<MqttMessage>(r));
            if (auto* e = std::get_if<DecodeError>(&r))
                error = *e;
        }
        // By the last byte the error is due. If it is still missing here, the decoder is waiting
        // for bytes that the packet never announced.
        ASSERT_TRUE(error.has_value());
        // The reason is enough here; kind and type are compared when the row is fed whole.
        EXPECT_EQ(error->reason, c.reason);
    }
}

// What a server may send and a client may not, read from each.
TEST(Malformed, ClientOnlyRulesDoNotApplyToAServer) {
    // The same bytes stand in kBad as a client's packets, where their kinds and reasons are
    // checked. In the first, 03 is the property length, 23 the Topic Alias property and 00 01 its
    // value. The second has topic length 0 and depends on the alias alone.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"Topic Alias", {0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x01}},
        {"empty topic with Topic Alias", {0x30, 0x06, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}},
        {"Subscription Identifier", {0x30, 0x06, 0x00, 0x01, 't', 0x02, 0x0B, 0x01}},
        {"DISCONNECT 0x8E", {0xE0, 0x01, 0x8E}},
    };
    for (const auto& [name, wire] : cases) {
        SCOPED_TRACE(name);
        // A new decoder has seen no earlier alias, yet it accepts the empty topic with alias 1. It
        // thus asks only that an alias is present, not that a topic was set for it before.
        FrameDecoder server(1 << 20, V5, Peer::Server);
        server.feed(wire);
        EXPECT_TRUE(std::holds_alternative<MqttMessage>(server.next()));
        // Without a third argument the decoder reads a client's packets, so the peer is the one
        // thing that changes between the two halves.
        FrameDecoder client(1 << 20, V5);
        client.feed(wire);
        // Any error will do here, because this test is about the difference between the peers.
        EXPECT_TRUE(std::holds_alternative<DecodeError>(client.next()));
    }
}

// The depth bound counts levels, empty ones included: 200 pass, 201 do not.
TEST(Malformed, TopicDepthBoundIsExact) {
    // Builds a QoS 0 PUBLISH without payload whose topic has slashCount + 1 levels. The topic
    // length goes into one byte, so the topic may have at most 255 bytes, and the remaining length
    // into two, so it must be at least 128 to be in its shortest form.
    auto publish = [](size_t slashCount) {
        Bytes topic = slashes(slashCount);
        // The topic starts with a level that is not empty, unlike the row of bare slashes in kBad,
        // so both kinds of level are counted.
        topic.insert(topic.begin(), 'a');
        // The 2 is the topic's own length field. A topic of 200 bytes gives 202, written as 0xCA
        // 0x01: 202 & 0x7F is 0x4A, plus the continuation bit, and 202 >> 7 is 1.
        Bytes b = {0x30, static_cast<uint8_t>(0x80 | ((topic.size() + 2) & 0x7F)),
                   static_cast<uint8_t>((topic.size() + 2) >> 7), 0x00,
                   static_cast<uint8_t>(topic.size())};
        return samples::cat(b, topic);
    };
    FrameDecoder ok(1 << 20);
    // "a" and 199 slashes: one named level and 199 empty ones, 200 in all, which is the most that
    // passes.
    ok.feed(publish(kMaxTopicLevels - 1));
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(ok.next()));
    FrameDecoder deep(1 << 20);
    // One slash more makes 201 levels. The topic has 201 bytes and still fits the single length
    // byte, so nothing but the depth can be at fault.
    deep.feed(publish(kMaxTopicLevels));
    auto r = deep.next();
    // Fatal, because std::get on the next line would throw if a message had come back.
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_EQ(std::get<DecodeError>(r).kind, K::ProtocolError);
}

// MQTT 3.1 leaves the reserved CONNECT bit and the will bits without a will unused.
TEST(Malformed, ThreeOneToleratesUnusedConnectFlags) {
    // flags 0x2B: will retain, will QoS 1, clean session, reserved bit; no will flag.
    const Bytes connect = {0x10, 0x0F, 0x00, 0x06, 'M',  'Q',  'I',  's', 'd',
                           'p',  0x03, 0x2B, 0x00, 0x00, 0x00, 0x01, 'c'};
    // Starts in the default form; the protocol name MQIsdp with level 3 in the packet is what
    // selects the 3.1 rules. The client identifier is "c" because 3.1 would reject an empty one.
    FrameDecoder d(1 << 20);
    d.feed(connect);
    // In 3.1.1 the reserved bit and the will bits without a will are each refused by a row of
    // kBad. The tolerance has its bounds: a password flag without a user name flag is refused in
    // 3.1 as well.
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(d.next()));
}

TEST(Malformed, ThreeOneClientIdentifierLimitCountsCharacters) {
    // Makes a 3.1 CONNECT around id. The 14 bytes before it are the protocol name with its length
    // (8), level, flags, keep alive (2) and the identifier's length (2). The remaining length is a
    // single byte here, so id may have at most 113 bytes; the longest one used has 48, which gives
    // 62.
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
    // A decoder per call, so that a rejected identifier can't affect the next case.
    auto result = [](const Bytes& wire) {
        FrameDecoder d(1 << 20);
        d.feed(wire);
        return d.next();
    };
    Bytes e23, e24;  // U+00E9 is two bytes, one character
    // 23 characters in 46 bytes.
    for (int i = 0; i < 23; ++i)
        e23.insert(e23.end(), {0xC3, 0xA9});
    // One more character, so 24 in 48 bytes.
    e24 = samples::cat(e23, {0xC3, 0xA9});

    // The shortest identifier that 3.1 takes; length 0 is a row in kBad.
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(Bytes(1, 'x')))));
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(Bytes(23, 'x')))));
    // Tells the two ways of counting apart: at 46 bytes, a limit of 23 bytes would reject this
    // identifier, while a limit of 23 characters lets it through.
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(connect31(e23))));
    // The 24th character crosses the limit although every character is well-formed, so the answer
    // is IdentifierRejected and not Malformed.
    auto r = result(connect31(e24));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_EQ(std::get<DecodeError>(r).kind, DecodeErrorKind::IdentifierRejected);

    // 3.1.1 takes any length.
    Bytes long311 = {0x10, 0x24, 0x00, 0x04, 'M',  'Q',  'T',
                     'T',  0x04, 0x02, 0x00, 0x00, 0x00, 0x18};
    // The same 24 letters are rejected in a 3.1 CONNECT by a row of kBad, so the limit hangs on
    // the protocol level and not on the identifier alone.
    EXPECT_TRUE(std::holds_alternative<MqttMessage>(result(samples::cat(long311, Bytes(24, 'x')))));
}

}  // namespace
}  // namespace halvik::codec
