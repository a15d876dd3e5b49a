/*
 * Supplies the message structs with comparison and text forms, and a subscription with its options
 * byte for the wire. Plain fields are compared directly, while property sets and byte arrays go
 * through sameProperties and sameBytes, so that content decides and not the address behind a
 * shared pointer. The text forms chain named fields onto a TextForm, with the small helpers in the
 * unnamed namespace turning each value into text. The two free functions at the end dispatch on
 * whichever struct an MqttMessage holds. Nothing here changes a message or keeps state between
 * calls.
 */
#include "halvik/codec/Messages.h"

#include <fmt/format.h>

namespace halvik::codec {

// The value helpers' text forms, beside codec::toText(MqttVersion).
using halvik::toText;

namespace {

// Byte arrays print their size only: they may be large or secret (passwords).
std::string bytesText(const SharedBytes& b) {
    // A null pointer prints "null" and an empty array "<0 bytes>", so an absent password can be
    // told from an empty one.
    return b ? fmt::format("<{} bytes>", b->size()) : std::string("null");
}

// A default-constructed message points at the shared empty set and prints "MqttProperties[]";
// "null" appears only if a null pointer was stored.
std::string propsText(const PropertiesPtr& p) {
    return p ? p->toString() : "null";
}

// The codes 0x00 and 0x80 give "[0x00, 0x80]"; an empty list gives "[]".
std::string codesText(const std::vector<uint8_t>& codes) {
    std::string s = "[";
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i)
            s += ", ";
        s += fmt::format("0x{:02X}", codes[i]);
    }
    return s + "]";
}

std::string codeText(uint8_t c) {
    return fmt::format("0x{:02X}", c);
}

// Narrower unsigned fields widen to int without loss, and a packet identifier of -1 prints as
// "-1".
std::string num(int v) {
    return std::to_string(v);
}

}  // namespace

// The table is indexed by the enum's numeric value, so its order must follow MessageType: PUBLISH
// is 3 and sits in the fourth slot. Slot 0 is filled because the enum starts at 1.
const char* messageTypeName(MessageType t) {
    static constexpr const char* kNames[] = {"RESERVED",  "CONNECT",  "CONNACK",     "PUBLISH",
                                             "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                             "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                             "PINGREQ",   "PINGRESP", "DISCONNECT",  "AUTH"};
    auto i = static_cast<size_t>(t);
    // A value cast from elsewhere may lie past the table; the bounds check turns 16 and above into
    // "RESERVED" instead of reading out of range.
    return i < std::size(kNames) ? kNames[i] : "RESERVED";
}

// The null test must come first, since the content comparison dereferences both pointers. With one
// null the pointer comparison gives false, with two it gives true; an empty array therefore
// differs from null.
bool sameBytes(const SharedBytes& a, const SharedBytes& b) {
    if (!a || !b)
        return a == b;
    // Two handles on the same array are equal without reading its bytes, which spares a full scan
    // of a large shared payload.
    return a == b || *a == *b;
}

// Follows the null rules of sameBytes. The pointer shortcut often applies here, because messages
// without properties share the one instance from MqttProperties::empty().
bool sameProperties(const PropertiesPtr& a, const PropertiesPtr& b) {
    if (!a || !b)
        return a == b;
    return a == b || *a == *b;
}

// Fields count even when their flag is clear: two messages with willFlag false but different
// willTopic values are unequal. A field added to the struct must be added here too, or differences
// in it go unnoticed.
bool ConnectMessage::operator==(const ConnectMessage& o) const {
    return version == o.version && cleanSession == o.cleanSession && keepAlive == o.keepAlive &&
           sameProperties(properties, o.properties) && clientId == o.clientId &&
           willFlag == o.willFlag && willQos == o.willQos && willRetain == o.willRetain &&
           sameProperties(willProperties, o.willProperties) && willTopic == o.willTopic &&
           sameBytes(willPayload, o.willPayload) && usernameFlag == o.usernameFlag &&
           username == o.username && passwordFlag == o.passwordFlag &&
           sameBytes(password, o.password);
}

// The TextForm is a temporary that lives until the end of the full expression, so the chain and
// str() must stay in one statement. The will payload and password appear by size only, while the
// client identifier and user name are passed on as text.
std::string ConnectMessage::toString() const {
    return std::move(TextForm("ConnectMessage")
                         .field("version", versionName(version))
                         .field("cleanSession", toText(cleanSession))
                         .field("keepAlive", num(keepAlive))
                         .field("properties", propsText(properties))
                         .field("clientId", clientId)
                         .field("willFlag", toText(willFlag))
                         .field("willQos", num(willQos))
                         .field("willRetain", toText(willRetain))
                         .field("willProperties", propsText(willProperties))
                         .field("willTopic", willTopic)
                         .field("willPayload", bytesText(willPayload))
                         .field("usernameFlag", toText(usernameFlag))
                         .field("username", username)
                         .field("passwordFlag", toText(passwordFlag))
                         .field("password", bytesText(password)))
        .str();
}

// Written out because a defaulted comparison would compare the properties pointer by address,
// making two separately built but identical messages unequal.
bool ConnAckMessage::operator==(const ConnAckMessage& o) const {
    return sessionPresent == o.sessionPresent && reasonCode == o.reasonCode &&
           sameProperties(properties, o.properties);
}

std::string ConnAckMessage::toString() const {
    return std::move(TextForm("ConnAckMessage")
                         .field("sessionPresent", toText(sessionPresent))
                         .field("reasonCode", codeText(reasonCode))
                         .field("properties", propsText(properties)))
        .str();
}

// The dup flag and packet identifier take part, so a resend with dup set is not equal to the first
// sending. The payload comes last, so its bytes are read only when all else matches.
bool PublishMessage::operator==(const PublishMessage& o) const {
    return dup == o.dup && qos == o.qos && retain == o.retain && topic == o.topic &&
           packetId == o.packetId && sameProperties(properties, o.properties) &&
           sameBytes(payload, o.payload);
}

std::string PublishMessage::toString() const {
    return std::move(TextForm("PublishMessage")
                         .field("dup", toText(dup))
                         .field("qos", num(qos))
                         .field("retain", toText(retain))
                         .field("topic", topic)
                         .field("packetId", num(packetId))
                         .field("properties", propsText(properties))
                         .field("payload", bytesText(payload)))
        .str();
}

// The type takes part, so a PUBACK and a PUBREC for the same packet identifier are different
// messages.
bool PubAckMessage::operator==(const PubAckMessage& o) const {
    return type == o.type && packetId == o.packetId && reasonCode == o.reasonCode &&
           sameProperties(properties, o.properties);
}

std::string PubAckMessage::toString() const {
    return std::move(TextForm("PubAckMessage")
                         .field("type", messageTypeName(type))
                         .field("packetId", num(packetId))
                         .field("reasonCode", codeText(reasonCode))
                         .field("properties", propsText(properties)))
        .str();
}

// QoS takes bits 0-1, noLocal bit 2, retainAsPublished bit 3 and retainHandling bits 4-5; bits 6-7
// stay zero. QoS 1 with noLocal and retainHandling 2 gives 0x01 | 0x04 | 0x20 = 0x25. The masks
// keep an oversized value out of neighbouring bits but do not report it: QoS 4 would be written as
// 0.
uint8_t Subscription::options() const {
    return static_cast<uint8_t>((qos & 0x03) | (noLocal ? 0x04 : 0) |
                                (retainAsPublished ? 0x08 : 0) | ((retainHandling & 0x03) << 4));
}

// Prints the stored fields rather than the packed byte, so an out-of-range QoS shows here
// unmasked.
std::string Subscription::toString() const {
    return std::move(TextForm("Subscription")
                         .field("filter", filter)
                         .field("qos", num(qos))
                         .field("noLocal", toText(noLocal))
                         .field("retainAsPublished", toText(retainAsPublished))
                         .field("retainHandling", num(retainHandling)))
        .str();
}

// The vectors are compared element by element, so the same subscriptions in another order make a
// different message.
bool SubscribeMessage::operator==(const SubscribeMessage& o) const {
    return packetId == o.packetId && sameProperties(properties, o.properties) &&
           subscriptions == o.subscriptions;
}

std::string SubscribeMessage::toString() const {
    return std::move(TextForm("SubscribeMessage")
                         .field("packetId", num(packetId))
                         .field("properties", propsText(properties))
                         .field("subscriptions", toText(subscriptions)))
        .str();
}

// Order matters in reasonCodes, as each code answers the subscription at the same position in the
// SUBSCRIBE.
bool SubAckMessage::operator==(const SubAckMessage& o) const {
    return packetId == o.packetId && sameProperties(properties, o.properties) &&
           reasonCodes == o.reasonCodes;
}

std::string SubAckMessage::toString() const {
    return std::move(TextForm("SubAckMessage")
                         .field("packetId", num(packetId))
                         .field("properties", propsText(properties))
                         .field("reasonCodes", codesText(reasonCodes)))
        .str();
}

bool UnsubscribeMessage::operator==(const UnsubscribeMessage& o) const {
    return packetId == o.packetId && sameProperties(properties, o.properties) &&
           filters == o.filters;
}

std::string UnsubscribeMessage::toString() const {
    return std::move(TextForm("UnsubscribeMessage")
                         .field("packetId", num(packetId))
                         .field("properties", propsText(properties))
                         .field("filters", toText(filters)))
        .str();
}

// MQTT 3.x messages leave reasonCodes empty, so between two of them the packet identifier is what
// normally decides.
bool UnsubAckMessage::operator==(const UnsubAckMessage& o) const {
    return packetId == o.packetId && sameProperties(properties, o.properties) &&
           reasonCodes == o.reasonCodes;
}

std::string UnsubAckMessage::toString() const {
    return std::move(TextForm("UnsubAckMessage")
                         .field("packetId", num(packetId))
                         .field("properties", propsText(properties))
                         .field("reasonCodes", codesText(reasonCodes)))
        .str();
}

bool DisconnectMessage::operator==(const DisconnectMessage& o) const {
    return reasonCode == o.reasonCode && sameProperties(properties, o.properties);
}

std::string DisconnectMessage::toString() const {
    return std::move(TextForm("DisconnectMessage")
                         .field("reasonCode", codeText(reasonCode))
                         .field("properties", propsText(properties)))
        .str();
}

bool AuthMessage::operator==(const AuthMessage& o) const {
    return reasonCode == o.reasonCode && sameProperties(properties, o.properties);
}

std::string AuthMessage::toString() const {
    return std::move(TextForm("AuthMessage")
                         .field("reasonCode", codeText(reasonCode))
                         .field("properties", propsText(properties)))
        .str();
}

// Most alternatives have a type fixed at compile time, but a PubAckMessage stands for four packet
// types, so its answer comes from the object at run time.
MessageType messageType(const MqttMessage& m) {
    return std::visit(
        [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // This must be if constexpr: PubAckMessage has no kType, and an ordinary if would
            // still compile the other branch for it and fail.
            if constexpr (std::is_same_v<V, PubAckMessage>)
                return v.type;
            else
                return V::kType;
        },
        m);
}

// Every struct in the variant needs a const toString(), or this visit does not compile.
std::string toString(const MqttMessage& m) {
    return std::visit([](const auto& v) { return v.toString(); }, m);
}

}  // namespace halvik::codec
