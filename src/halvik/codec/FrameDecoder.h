#pragma once
// Incremental MQTT frame decoder, one per connection. Bytes are fed as they
// arrive, in any split; next() yields whole messages one at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "halvik/codec/Messages.h"

namespace halvik::codec {

// Largest remaining length that four bytes can encode.
inline constexpr uint32_t kMaxRemainingLength = 268'435'455;

enum class DecodeErrorKind {
    Malformed,                    // the bytes cannot be read as the standard lays them out
    ProtocolError,                // readable, but data the standard does not allow
    TopicAliasInvalid,            // a client's Topic Alias: the node announces no maximum
    PacketTooLarge,               // remaining length above the decoder's maximum
    UnacceptableProtocolVersion,  // CONNECT protocol name/level not 3.1, 3.1.1 or 5
    IdentifierRejected,           // MQTT 3.1 client identifier empty or over 23 characters
};

const char* decodeErrorKindName(DecodeErrorKind k);

// The MQTT 5 reason code that reports a failure of this kind (CONNACK, DISCONNECT).
uint8_t reasonCodeOf(DecodeErrorKind k);

// Whose packets a decoder reads. A client's are held to the rules for packets a
// client sends and to what the node announces (no Topic Alias); a server's (tools,
// tests reading the node's output) are not.
enum class Peer { Client, Server };

// The reasons a DecodeError carries.
namespace reason {
inline constexpr const char* kPacketTooLarge = "packet too large";
inline constexpr const char* kUnacceptableProtocolVersion = "unacceptable protocol version";
inline constexpr const char* kIdentifierRejected = "identifier rejected";
inline constexpr const char* kReservedType = "reserved packet type";
inline constexpr const char* kInvalidFlags = "invalid fixed header flags";
inline constexpr const char* kPublishQos3 = "PUBLISH QoS 3";
inline constexpr const char* kRemainingLengthTooLong = "remaining length exceeds four bytes";
inline constexpr const char* kTruncated = "truncated packet";
inline constexpr const char* kTrailingBytes = "unexpected bytes after packet";
inline constexpr const char* kInvalidUtf8 = "string is not well-formed UTF-8";
inline constexpr const char* kNullCharacter = "string contains U+0000";
inline constexpr const char* kVarIntTooLong = "variable byte integer exceeds four bytes";
inline constexpr const char* kVarIntNotShortest = "variable byte integer not in its shortest form";
inline constexpr const char* kConnectReservedFlag = "CONNECT reserved flag set";
inline constexpr const char* kWillQos3 = "will QoS 3";
inline constexpr const char* kWillFieldsWithoutWill = "will QoS or will retain without will flag";
inline constexpr const char* kWillTopicTooDeep = "will topic has too many levels";
inline constexpr const char* kAuthDataWithoutMethod = "authentication data without method";
inline constexpr const char* kWillTopicWildcard = "will topic contains wildcard";
inline constexpr const char* kPasswordWithoutUsername = "password flag without user name flag";
inline constexpr const char* kConnAckReservedFlags = "CONNACK reserved flags set";
inline constexpr const char* kTopicWildcard = "topic name contains wildcard";
inline constexpr const char* kEmptyTopic = "empty topic name";
inline constexpr const char* kTopicTooDeep = "topic name has too many levels";
inline constexpr const char* kDupOnQos0 = "DUP set on a QoS 0 PUBLISH";
inline constexpr const char* kTopicAlias = "Topic Alias without a Topic Alias Maximum";
inline constexpr const char* kClientSubscriptionId = "Subscription Identifier from a client";
inline constexpr const char* kResponseTopicWildcard = "Response Topic contains wildcard";
inline constexpr const char* kNoTopicFilter = "no topic filter";
inline constexpr const char* kSharedNoLocal = "No Local on a shared subscription";
inline constexpr const char* kInvalidReasonCode = "reason code not defined for packet type";
inline constexpr const char* kPacketIdZero = "packet identifier 0";
inline constexpr const char* kSubscriptionQos3 = "subscription QoS 3";
inline constexpr const char* kRetainHandling3 = "retain handling 3";
inline constexpr const char* kSubscriptionReserved = "reserved subscription option bits set";
inline constexpr const char* kPropertyNotAllowed = "property not defined for packet type";
inline constexpr const char* kDuplicateProperty = "property given more than once";
inline constexpr const char* kInvalidPropertyValue = "invalid property value";
}  // namespace reason

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Malformed;
    std::string reason;
    // The type named by the failed packet's first byte; absent for type 0.
    std::optional<MessageType> type;

    bool operator==(const DecodeError&) const = default;
    std::string toString() const;
};

struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

using DecodeResult = std::variant<NeedMore, MqttMessage, DecodeError>;

class FrameDecoder {
public:
    // Reads packets in the MQTT 3.1.1 form until a CONNECT names the version.
    explicit FrameDecoder(uint32_t maxMessageSize, Peer peer = Peer::Client);
    // Reads packets in the given form from the start (client side, tools, tests);
    // a CONNECT still switches to its own version.
    FrameDecoder(uint32_t maxMessageSize, MqttVersion form, Peer peer = Peer::Client);

    // Takes the next bytes of the connection. Bytes past a packet that is too
    // large, or past any failure, are dropped unbuffered.
    void feed(std::span<const uint8_t> bytes);

    // The next whole message, NeedMore, or the failure that ends decoding; once
    // a failure has been returned, NeedMore forever.
    DecodeResult next();

    // The version of the connection's latest CONNECT (set as soon as its
    // protocol name and level are read); absent before any.
    std::optional<MqttVersion> version() const { return version_; }
    bool failed() const { return failed_; }
    // Bytes held and not yet returned as messages.
    size_t buffered() const { return buf_.size() - offset_; }

private:
    DecodeResult fail(DecodeError e);

    uint32_t maxMessageSize_;
    MqttVersion form_ = MqttVersion::MQTT_3_1_1;
    Peer peer_ = Peer::Client;
    std::optional<MqttVersion> version_;

    std::vector<uint8_t> buf_;
    size_t offset_ = 0;  // start of the first byte not yet decoded

    // Framing scan done by feed(): where the packet being received stands.
    uint8_t headerBytes_ = 0;  // 0: next byte is a packet's first byte
    uint32_t lengthValue_ = 0;
    uint32_t bodyLeft_ = 0;
    bool stopped_ = false;  // feed() keeps nothing more
    bool failed_ = false;
};

// Why the type nibble and flags of a packet's first byte are refused in the form
// of `v`; null when they are fine.
const char* checkFirstByte(uint8_t first, MqttVersion v);

// Decodes the body of one packet whose first byte is `first`, in the form of `v`,
// sent by `peer`. A CONNECT reports its version through `connectVersion` once its
// protocol name and level are read, also when a later field fails.
DecodeResult decodeBody(uint8_t first, std::span<const uint8_t> body, MqttVersion v,
                        std::optional<MqttVersion>* connectVersion = nullptr,
                        Peer peer = Peer::Client);

}  // namespace halvik::codec
