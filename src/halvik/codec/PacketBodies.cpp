/*
 * Turns the body of one control packet, already cut out of the stream, into a typed message or a
 * DecodeError. decodeBody first has checkFirstByte judge the type and flags, then hands a
 * BodyReader to the decoder for that type, which reads fields in wire order and fills the message
 * in place. The first fault ends decoding: most decoders leave its reason and kind in the reader,
 * from which the DecodeError is built, while CONNECT returns its own. The negotiated version
 * decides whether properties and reason codes are read, and the peer adds limits on what a client
 * may send.
 */
#include <string_view>

#include "halvik/codec/BodyReader.h"
#include "halvik/codec/FrameDecoder.h"
#include "halvik/codec/TopicRules.h"

namespace halvik::codec {

using K = DecodeErrorKind;

// Returns nullptr for an acceptable first byte, otherwise the reason to report. The high four bits
// are the packet type and the low four its flags: 0x62 splits into type 6 (PUBREL) and flags 2,
// the value required there.
const char* checkFirstByte(uint8_t first, MqttVersion v) {
    const uint8_t type = first >> 4;
    const uint8_t flags = first & 0x0F;
    if (type == 0)
        return reason::kReservedType;
    // Type 15 is defined only since MQTT 5, so to older versions it is as reserved as type 0.
    if (type == static_cast<uint8_t>(MessageType::AUTH) && v != MqttVersion::MQTT_5)
        return reason::kReservedType;
    switch (static_cast<MessageType>(type)) {
        case MessageType::PUBLISH:
            if (((flags >> 1) & 0x03) == 3)
                return reason::kPublishQos3;
            // The mask drops the retain bit, leaving DUP and QoS. 0x38 and 0x39 both give 0x08,
            // DUP with QoS 0, and are refused; 0x3A gives 0x0A, DUP with QoS 1, and passes.
            return (flags & 0x0E) == 0x08 ? reason::kDupOnQos0 : nullptr;
        case MessageType::PUBREL:
        case MessageType::SUBSCRIBE:
        case MessageType::UNSUBSCRIBE:
            // MQTT 3.1 sets DUP on these when it sends them again.
            if (flags == 0x02 || (v == MqttVersion::MQTT_3_1 && flags == 0x0A))
                return nullptr;
            return reason::kInvalidFlags;
        default:
            return flags == 0 ? nullptr : reason::kInvalidFlags;
    }
}

namespace {

// ---- Bodies ----------------------------------------------------------------------

struct ConnectResult {
    // Null means the CONNECT was decoded; kind counts only when a reason is set. Returns that name
    // a reason alone keep the Malformed default.
    const char* reason = nullptr;
    DecodeErrorKind kind = K::Malformed;
};

// Carries over the fault the reader recorded, so call it only after one of its reads has failed.
ConnectResult failed(const BodyReader& r) {
    return {r.reason(), r.kind()};
}

// Takes no version argument because the body itself names one. The flags byte decides which later
// fields exist, and none of them is tagged, so the order of reads must stay that of the wire.
ConnectResult decodeConnect(BodyReader& r, ConnectMessage& m,
                            std::optional<MqttVersion>* connectVersion) {
    std::span<const uint8_t> name;
    uint8_t level;
    if (!r.raw(name) || !r.u8(level))
        return failed(r);
    const std::string_view nameText(reinterpret_cast<const char*>(name.data()), name.size());
    // Name and level must match as a pair: "MQIsdp" with 4 or "MQTT" with 3 is refused like an
    // unknown protocol.
    if (nameText == "MQIsdp" && level == 3)
        m.version = MqttVersion::MQTT_3_1;
    else if (nameText == "MQTT" && level == 4)
        m.version = MqttVersion::MQTT_3_1_1;
    else if (nameText == "MQTT" && level == 5)
        m.version = MqttVersion::MQTT_5;
    else
        return {reason::kUnacceptableProtocolVersion, K::UnacceptableProtocolVersion};
    // Reported before the remaining fields are read, so the caller knows the version even when a
    // later field fails and can shape its answer accordingly.
    if (connectVersion)
        *connectVersion = m.version;
    const bool v5 = m.version == MqttVersion::MQTT_5;

    uint8_t flags;
    if (!r.u8(flags) || !r.u16(m.keepAlive))
        return failed(r);
    // MQTT 3.1 leaves the bit unused; 3.1.1 and 5 reserve it.
    if ((flags & 0x01) && m.version != MqttVersion::MQTT_3_1)
        return {reason::kConnectReservedFlag};
    // For example, flags 0xCE mean clean session, a will with QoS 1 and no retain, and both
    // username and password present: (0xCE >> 3) & 3 is 1.
    m.cleanSession = flags & 0x02;
    m.willFlag = flags & 0x04;
    m.willQos = (flags >> 3) & 0x03;
    m.willRetain = flags & 0x20;
    m.passwordFlag = flags & 0x40;
    m.usernameFlag = flags & 0x80;
    // Refused in every version, even when the will flag is clear.
    if (m.willQos == 3)
        return {reason::kWillQos3};
    // MQTT 3.1 is let through here with stray will bits; m then keeps a nonzero willQos or
    // willRetain although willFlag is false, so test willFlag first.
    if (!m.willFlag && (m.willQos != 0 || m.willRetain) && m.version != MqttVersion::MQTT_3_1)
        return {reason::kWillFieldsWithoutWill};
    // MQTT 5 allows a password on its own; the 3.x versions do not.
    if (m.passwordFlag && !m.usernameFlag && !v5)
        return {reason::kPasswordWithoutUsername};

    if (v5 && !readProperties(r, PropContext::Connect, m.properties))
        return failed(r);
    // This needs the whole property set, since the two properties may arrive in either order.
    if (m.properties->has(prop::kAuthenticationData) &&
        !m.properties->has(prop::kAuthenticationMethod))
        return {reason::kAuthDataWithoutMethod, K::ProtocolError};
    if (!r.string(m.clientId))
        return failed(r);
    // Will properties, topic and payload sit between the client identifier and the username.
    // Skipping this block with the flag set would make the next reads take will bytes for
    // credentials.
    if (m.willFlag) {
        if (v5 && !readProperties(r, PropContext::Will, m.willProperties))
            return failed(r);
        if (!r.string(m.willTopic) || !r.binary(m.willPayload))
            return failed(r);
        // An empty or wildcard will topic counts as Malformed, the default kind, while exceeding
        // the node's own level bound is a ProtocolError.
        switch (checkTopicName(m.willTopic)) {
            case TopicNameCheck::Ok:
                break;
            case TopicNameCheck::Empty:
                return {reason::kEmptyTopic};
            case TopicNameCheck::Wildcard:
                return {reason::kWillTopicWildcard};
            case TopicNameCheck::TooDeep:
                return {reason::kWillTopicTooDeep, K::ProtocolError};
        }
    }
    if (m.usernameFlag && !r.string(m.username))
        return failed(r);
    if (m.passwordFlag && !r.binary(m.password))
        return failed(r);
    if (!r.end())
        return failed(r);

    if (m.version == MqttVersion::MQTT_3_1) {
        // Characters are counted, not bytes: 23 two-byte letters take 46 bytes and still pass. The
        // test comes last, so a body that is broken elsewhere reports that fault instead of
        // IdentifierRejected.
        const size_t n = codePointCount(m.clientId);
        if (n < 1 || n > 23)
            return {reason::kIdentifierRejected, K::IdentifierRejected};
    }
    return {};
}

bool decodeConnAck(BodyReader& r, ConnAckMessage& m, bool v5) {
    uint8_t flags;
    if (!r.u8(flags) || !r.u8(m.reasonCode))
        return false;
    // Only bit 0, session present, may be set.
    if (flags & 0xFE)
        return r.fail(reason::kConnAckReservedFlags);
    m.sessionPresent = flags & 0x01;
    if (v5 && !readProperties(r, PropContext::ConnAck, m.properties))
        return false;
    return r.end();
}

bool decodePublish(BodyReader& r, uint8_t first, PublishMessage& m, bool v5, Peer peer) {
    // The flags come from the fixed header, not the body. 0x3B gives dup true, qos 1 and retain
    // true. QoS 3 cannot occur here because checkFirstByte has refused it.
    m.dup = first & 0x08;
    m.qos = (first >> 1) & 0x03;
    m.retain = first & 0x01;
    if (!r.string(m.topic))
        return false;
    // A QoS 0 PUBLISH has no identifier on the wire; reading one would swallow the first two bytes
    // of the properties or payload.
    if (m.qos > 0 && !r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Publish, m.properties))
        return false;
    // Must precede the topic check: with aliases refused from clients, a client's empty topic name
    // can no longer be excused by one.
    if (peer == Peer::Client) {
        if (m.properties->has(prop::kTopicAlias))
            return r.fail(reason::kTopicAlias, K::TopicAliasInvalid);
        if (m.properties->has(prop::kSubscriptionIdentifier))
            return r.fail(reason::kClientSubscriptionId, K::ProtocolError);
    }
    switch (checkTopicName(m.topic)) {
        case TopicNameCheck::Ok:
            break;
        case TopicNameCheck::Empty:
            // A server's MQTT 5 PUBLISH may leave the name to its Topic Alias.
            if (!m.properties->has(prop::kTopicAlias))
                return r.fail(reason::kEmptyTopic, K::ProtocolError);
            break;
        case TopicNameCheck::Wildcard:
            return r.fail(reason::kTopicWildcard, K::ProtocolError);
        case TopicNameCheck::TooDeep:
            return r.fail(reason::kTopicTooDeep, K::ProtocolError);
    }
    // The payload has no length field; it is whatever the earlier reads left, possibly nothing.
    // The bytes are copied, so the message does not depend on the body buffer.
    auto payload = r.rest();
    m.payload = std::make_shared<const Bytes>(payload.begin(), payload.end());
    return true;
}

// The reason codes MQTT 5 defines for PUBACK and PUBREC, and for PUBREL and PUBCOMP.
bool validAckReason(MessageType t, uint8_t code) {
    // The second half of the QoS 2 exchange has just two outcomes: success, or 0x92, packet
    // identifier not found.
    if (t == MessageType::PUBREL || t == MessageType::PUBCOMP)
        return code == 0x00 || code == 0x92;
    switch (code) {
        case 0x00:
        case 0x10:
        case 0x80:
        case 0x83:
        case 0x87:
        case 0x90:
        case 0x91:
        case 0x97:
        case 0x99:
            return true;
        default:
            return false;
    }
}

// The DISCONNECT reason codes MQTT 5 lets a client send.
bool validClientDisconnectReason(uint8_t code) {
    switch (code) {
        case 0x00:
        case 0x04:
        case 0x80:
        case 0x81:
        case 0x82:
        case 0x83:
        case 0x90:
        case 0x93:
        case 0x94:
        case 0x95:
        case 0x96:
        case 0x97:
        case 0x98:
        case 0x99:
            return true;
        default:
            return false;
    }
}

// Serves PUBACK, PUBREC, PUBREL and PUBCOMP; m.type must be set beforehand, as it selects the
// allowed reason codes. In MQTT 5 a two-byte body is a bare identifier, a third byte is the reason
// code, and properties are read only if more follows.
bool decodePubAck(BodyReader& r, PubAckMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    // MQTT 5 may omit the reason code (then 0) and the properties.
    if (v5 && r.left() > 0) {
        if (!r.u8(m.reasonCode))
            return false;
        if (!validAckReason(m.type, m.reasonCode))
            return r.fail(reason::kInvalidReasonCode, K::ProtocolError);
        if (r.left() > 0 && !readProperties(r, PropContext::Ack, m.properties))
            return false;
    }
    return r.end();
}

bool decodeSubscribe(BodyReader& r, SubscribeMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Subscribe, m.properties))
        return false;
    // The number of entries is not sent, so filter and options pairs are read until the body is
    // used up. Entries keep wire order, repeated filters included.
    while (r.left() > 0) {
        Subscription s;
        uint8_t opts;
        if (!r.string(s.filter) || !r.u8(opts))
            return false;
        // In MQTT 5, options 0x2D mean QoS 1, noLocal, retainAsPublished and retainHandling 2.
        // Before MQTT 5 only the two QoS bits may be set.
        s.qos = opts & 0x03;
        if (s.qos == 3)
            return r.fail(reason::kSubscriptionQos3);
        if (v5) {
            s.noLocal = opts & 0x04;
            s.retainAsPublished = opts & 0x08;
            s.retainHandling = (opts >> 4) & 0x03;
            // Tested before retain handling, so 0xF0 is reported as Malformed for its reserved
            // bits, not as a ProtocolError for handling 3.
            if (opts & 0xC0)
                return r.fail(reason::kSubscriptionReserved);
            if (s.retainHandling == 3)
                return r.fail(reason::kRetainHandling3, K::ProtocolError);
            if (s.noLocal && isSharedFilter(s.filter))
                return r.fail(reason::kSharedNoLocal, K::ProtocolError);
        } else if (opts & 0xFC) {
            return r.fail(reason::kSubscriptionReserved);
        }
        m.subscriptions.push_back(std::move(s));
    }
    if (m.subscriptions.empty())
        return r.fail(reason::kNoTopicFilter, K::ProtocolError);
    return true;
}

bool decodeSubAck(BodyReader& r, SubAckMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::SubAck, m.properties))
        return false;
    // One code per byte up to the end of the body, so nothing can be left over to check.
    auto codes = r.rest();
    m.reasonCodes.assign(codes.begin(), codes.end());
    return true;
}

bool decodeUnsubscribe(BodyReader& r, UnsubscribeMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Unsubscribe, m.properties))
        return false;
    // As in decodeSubscribe, filters run to the end of the body, and a request without any is a
    // ProtocolError.
    while (r.left() > 0) {
        std::string f;
        if (!r.string(f))
            return false;
        m.filters.push_back(std::move(f));
    }
    if (m.filters.empty())
        return r.fail(reason::kNoTopicFilter, K::ProtocolError);
    return true;
}

bool decodeUnsubAck(BodyReader& r, UnsubAckMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    // Before MQTT 5 an UNSUBACK is the packet identifier alone and reasonCodes stays as it was.
    if (v5) {
        if (!readProperties(r, PropContext::UnsubAck, m.properties))
            return false;
        auto codes = r.rest();
        m.reasonCodes.assign(codes.begin(), codes.end());
    }
    return r.end();
}

// DISCONNECT and AUTH: MQTT 5 may omit the reason code (then 0) and the properties.
template <typename M>
bool decodeReasonAndProperties(BodyReader& r, M& m, PropContext ctx, bool v5) {
    // M must have reasonCode and properties members. Before MQTT 5 nothing is read and end() alone
    // judges the body.
    if (v5 && r.left() > 0) {
        if (!r.u8(m.reasonCode))
            return false;
        if (r.left() > 0 && !readProperties(r, ctx, m.properties))
            return false;
    }
    return r.end();
}

}  // namespace

const char* decodeErrorKindName(DecodeErrorKind k) {
    switch (k) {
        case K::Malformed:
            return "Malformed";
        case K::ProtocolError:
            return "ProtocolError";
        case K::TopicAliasInvalid:
            return "TopicAliasInvalid";
        case K::PacketTooLarge:
            return "PacketTooLarge";
        case K::UnacceptableProtocolVersion:
            return "UnacceptableProtocolVersion";
        case K::IdentifierRejected:
            return "IdentifierRejected";
    }
    return "Unknown";
}

// Gives the MQTT 5 reason code for a decoding fault; a value outside the enum falls back to 0x81,
// the code for Malformed.
uint8_t reasonCodeOf(DecodeErrorKind k) {
    switch (k) {
        case K::Malformed:
            return 0x81;
        case K::ProtocolError:
            return 0x82;
        case K::TopicAliasInvalid:
            return 0x94;
        case K::PacketTooLarge:
            return 0x95;
        case K::UnacceptableProtocolVersion:
            return 0x84;
        case K::IdentifierRejected:
            return 0x85;
    }
    return 0x81;
}

std::string DecodeError::toString() const {
    return std::move(TextForm("DecodeError")
                         .field("kind", decodeErrorKindName(kind))
                         .field("reason", reason)
                         .field("type", type ? messageTypeName(*type) : "null"))
        .str();
}

DecodeResult decodeBody(uint8_t first, std::span<const uint8_t> body, MqttVersion v,
                        std::optional<MqttVersion>* connectVersion, Peer peer) {
    const uint8_t typeNibble = first >> 4;
    auto error = [&](const char* why, DecodeErrorKind kind = K::Malformed) -> DecodeResult {
        DecodeError e{kind, why, std::nullopt};
        // A zero nibble names no packet type, so type stays absent and toString prints "null".
        if (typeNibble != 0)
            e.type = static_cast<MessageType>(typeNibble);
        return e;
    };
    if (const char* why = checkFirstByte(first, v))
        return error(why);

    const bool v5 = v == MqttVersion::MQTT_5;
    BodyReader r(body);
    // m is taken by reference, so the decoder called in the neighbouring argument has filled that
    // same object by the time this body runs, whichever argument is evaluated first.
    auto done = [&](auto&& m, bool ok) -> DecodeResult {
        if (!ok)
            return error(r.reason(), r.kind());
        return MqttMessage(std::move(m));
    };
    switch (static_cast<MessageType>(typeNibble)) {
        case MessageType::CONNECT: {
            ConnectMessage m;
            // Bypasses done because decodeConnect returns its own reason and kind, some of which
            // never pass through the reader.
            auto res = decodeConnect(r, m, connectVersion);
            if (res.reason)
                return error(res.reason, res.kind);
            return MqttMessage(std::move(m));
        }
        case MessageType::CONNACK: {
            ConnAckMessage m;
            return done(m, decodeConnAck(r, m, v5));
        }
        case MessageType::PUBLISH: {
            PublishMessage m;
            return done(m, decodePublish(r, first, m, v5, peer));
        }
        case MessageType::PUBACK:
        case MessageType::PUBREC:
        case MessageType::PUBREL:
        case MessageType::PUBCOMP: {
            PubAckMessage m;
            // Has to be set before decodePubAck runs, since validAckReason depends on it.
            m.type = static_cast<MessageType>(typeNibble);
            return done(m, decodePubAck(r, m, v5));
        }
        case MessageType::SUBSCRIBE: {
            SubscribeMessage m;
            return done(m, decodeSubscribe(r, m, v5));
        }
        case MessageType::SUBACK: {
            SubAckMessage m;
            return done(m, decodeSubAck(r, m, v5));
        }
        case MessageType::UNSUBSCRIBE: {
            UnsubscribeMessage m;
            return done(m, decodeUnsubscribe(r, m, v5));
        }
        case MessageType::UNSUBACK: {
            UnsubAckMessage m;
            return done(m, decodeUnsubAck(r, m, v5));
        }
        case MessageType::PINGREQ:
            return done(PingReqMessage{}, r.end());
        case MessageType::PINGRESP:
            return done(PingRespMessage{}, r.end());
        case MessageType::DISCONNECT: {
            DisconnectMessage m;
            bool ok = decodeReasonAndProperties(r, m, PropContext::Disconnect, v5);
            // Checked only after a successful decode, so an earlier fault keeps its own reason.
            if (ok && peer == Peer::Client && !validClientDisconnectReason(m.reasonCode))
                ok = r.fail(reason::kInvalidReasonCode, K::ProtocolError);
            return done(m, ok);
        }
        case MessageType::AUTH: {
            AuthMessage m;
            return done(m, decodeReasonAndProperties(r, m, PropContext::Auth, v5));
        }
    }
    return error(reason::kReservedType);
}

}  // namespace halvik::codec
