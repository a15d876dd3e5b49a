#pragma once
// Typed MQTT control packets as the codec decodes and encodes them: one struct
// per packet shape (the four publish acknowledgements share one), held together
// in MqttMessage. Fields that a protocol version lacks keep their defaults.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "halvik/codec/MqttProperties.h"
#include "halvik/codec/MqttVersion.h"
#include "halvik/util/Values.h"

namespace halvik::codec {

enum class MessageType : uint8_t {
    CONNECT = 1,
    CONNACK = 2,
    PUBLISH = 3,
    PUBACK = 4,
    PUBREC = 5,
    PUBREL = 6,
    PUBCOMP = 7,
    SUBSCRIBE = 8,
    SUBACK = 9,
    UNSUBSCRIBE = 10,
    UNSUBACK = 11,
    PINGREQ = 12,
    PINGRESP = 13,
    DISCONNECT = 14,
    AUTH = 15,
};

// "CONNECT", "PUBLISH", ...; "RESERVED" for a value outside 1..15.
const char* messageTypeName(MessageType t);

struct ConnectMessage {
    static constexpr MessageType kType = MessageType::CONNECT;

    // Protocol name and level on the wire follow from the version:
    // "MQIsdp"/3, "MQTT"/4, "MQTT"/5.
    MqttVersion version = MqttVersion::MQTT_3_1_1;
    bool cleanSession = false;  // Clean Start in MQTT 5
    uint16_t keepAlive = 0;     // seconds
    PropertiesPtr properties = MqttProperties::empty();
    std::string clientId;

    // The will-QoS and will-retain bits are kept as sent, also with the will flag clear.
    bool willFlag = false;
    uint8_t willQos = 0;
    bool willRetain = false;
    PropertiesPtr willProperties = MqttProperties::empty();
    std::string willTopic;
    SharedBytes willPayload;  // null without the will flag

    bool usernameFlag = false;
    std::string username;
    bool passwordFlag = false;
    SharedBytes password;  // null without the password flag

    bool operator==(const ConnectMessage& o) const;
    std::string toString() const;
};

struct ConnAckMessage {
    static constexpr MessageType kType = MessageType::CONNACK;

    bool sessionPresent = false;
    uint8_t reasonCode = 0;  // the return code of MQTT 3.x
    PropertiesPtr properties = MqttProperties::empty();

    bool operator==(const ConnAckMessage& o) const;
    std::string toString() const;
};

struct PublishMessage {
    static constexpr MessageType kType = MessageType::PUBLISH;

    bool dup = false;
    uint8_t qos = 0;
    bool retain = false;
    std::string topic;
    int32_t packetId = -1;  // -1 at QoS 0, which carries none
    PropertiesPtr properties = MqttProperties::empty();
    SharedBytes payload;  // never null once decoded; may be empty

    bool operator==(const PublishMessage& o) const;
    std::string toString() const;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP: a packet identifier and, in MQTT 5, a reason
// code and properties.
struct PubAckMessage {
    MessageType type = MessageType::PUBACK;
    int32_t packetId = 0;
    uint8_t reasonCode = 0;
    PropertiesPtr properties = MqttProperties::empty();

    bool operator==(const PubAckMessage& o) const;
    std::string toString() const;
};

// One entry of a SUBSCRIBE payload. MQTT 3.x carries only the QoS.
struct Subscription {
    std::string filter;
    uint8_t qos = 0;
    bool noLocal = false;
    bool retainAsPublished = false;
    uint8_t retainHandling = 0;

    // The subscription options byte as it goes on the wire.
    uint8_t options() const;

    bool operator==(const Subscription& o) const = default;
    std::string toString() const;
};

struct SubscribeMessage {
    static constexpr MessageType kType = MessageType::SUBSCRIBE;

    int32_t packetId = 0;
    PropertiesPtr properties = MqttProperties::empty();
    std::vector<Subscription> subscriptions;  // may be empty

    bool operator==(const SubscribeMessage& o) const;
    std::string toString() const;
};

struct SubAckMessage {
    static constexpr MessageType kType = MessageType::SUBACK;

    int32_t packetId = 0;
    PropertiesPtr properties = MqttProperties::empty();
    std::vector<uint8_t> reasonCodes;  // written as given, in every version

    bool operator==(const SubAckMessage& o) const;
    std::string toString() const;
};

struct UnsubscribeMessage {
    static constexpr MessageType kType = MessageType::UNSUBSCRIBE;

    int32_t packetId = 0;
    PropertiesPtr properties = MqttProperties::empty();
    std::vector<std::string> filters;  // may be empty

    bool operator==(const UnsubscribeMessage& o) const;
    std::string toString() const;
};

struct UnsubAckMessage {
    static constexpr MessageType kType = MessageType::UNSUBACK;

    int32_t packetId = 0;
    PropertiesPtr properties = MqttProperties::empty();
    std::vector<uint8_t> reasonCodes;  // MQTT 5 only; empty for 3.x

    bool operator==(const UnsubAckMessage& o) const;
    std::string toString() const;
};

struct PingReqMessage {
    static constexpr MessageType kType = MessageType::PINGREQ;
    bool operator==(const PingReqMessage&) const = default;
    std::string toString() const { return "PingReqMessage[]"; }
};

struct PingRespMessage {
    static constexpr MessageType kType = MessageType::PINGRESP;
    bool operator==(const PingRespMessage&) const = default;
    std::string toString() const { return "PingRespMessage[]"; }
};

struct DisconnectMessage {
    static constexpr MessageType kType = MessageType::DISCONNECT;

    uint8_t reasonCode = 0;  // MQTT 5 only
    PropertiesPtr properties = MqttProperties::empty();

    bool operator==(const DisconnectMessage& o) const;
    std::string toString() const;
};

// MQTT 5 only.
struct AuthMessage {
    static constexpr MessageType kType = MessageType::AUTH;

    uint8_t reasonCode = 0;
    PropertiesPtr properties = MqttProperties::empty();

    bool operator==(const AuthMessage& o) const;
    std::string toString() const;
};

using MqttMessage =
    std::variant<ConnectMessage, ConnAckMessage, PublishMessage, PubAckMessage, SubscribeMessage,
                 SubAckMessage, UnsubscribeMessage, UnsubAckMessage, PingReqMessage,
                 PingRespMessage, DisconnectMessage, AuthMessage>;

MessageType messageType(const MqttMessage& m);
std::string toString(const MqttMessage& m);

// Content equality of byte arrays and property sets (null equals only null).
bool sameBytes(const SharedBytes& a, const SharedBytes& b);
bool sameProperties(const PropertiesPtr& a, const PropertiesPtr& b);

}  // namespace halvik::codec
