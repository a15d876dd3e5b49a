#include "halvik/codec/FrameDecoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "halvik/codec/TopicRules.h"
#include "halvik/codec/Utf8.h"

namespace halvik::codec {

namespace {

using K = DecodeErrorKind;

// ---- Properties allowed per packet, as bit masks over the identifier --------

constexpr uint64_t bit(uint8_t id) {
    return uint64_t{1} << id;
}

template <typename... Ids>
constexpr uint64_t mask(Ids... ids) {
    return (bit(ids) | ...);
}

enum class PropContext {
    Connect,
    Will,
    ConnAck,
    Publish,
    Ack,
    Subscribe,
    SubAck,
    Unsubscribe,
    UnsubAck,
    Disconnect,
    Auth
};

uint64_t allowedProperties(PropContext c) {
    using namespace prop;
    switch (c) {
        case PropContext::Connect:
            return mask(kSessionExpiryInterval, kAuthenticationMethod, kAuthenticationData,
                        kRequestProblemInformation, kRequestResponseInformation, kReceiveMaximum,
                        kTopicAliasMaximum, kUserProperty, kMaximumPacketSize);
        case PropContext::Will:
            return mask(kPayloadFormatIndicator, kMessageExpiryInterval, kContentType,
                        kResponseTopic, kCorrelationData, kWillDelayInterval, kUserProperty);
        case PropContext::ConnAck:
            return mask(kSessionExpiryInterval, kAssignedClientIdentifier, kServerKeepAlive,
                        kAuthenticationMethod, kAuthenticationData, kResponseInformation,
                        kServerReference, kReasonString, kReceiveMaximum, kTopicAliasMaximum,
                        kMaximumQos, kRetainAvailable, kUserProperty, kMaximumPacketSize,
                        kWildcardSubscriptionAvailable, kSubscriptionIdentifierAvailable,
                        kSharedSubscriptionAvailable);
        case PropContext::Publish:
            return mask(kPayloadFormatIndicator, kMessageExpiryInterval, kContentType,
                        kResponseTopic, kCorrelationData, kSubscriptionIdentifier, kTopicAlias,
                        kUserProperty);
        case PropContext::Ack:
        case PropContext::SubAck:
        case PropContext::UnsubAck:
            return mask(kReasonString, kUserProperty);
        case PropContext::Subscribe:
            return mask(kSubscriptionIdentifier, kUserProperty);
        case PropContext::Unsubscribe:
            return mask(kUserProperty);
        case PropContext::Disconnect:
            return mask(kSessionExpiryInterval, kServerReference, kReasonString, kUserProperty);
        case PropContext::Auth:
            return mask(kAuthenticationMethod, kAuthenticationData, kReasonString, kUserProperty);
    }
    return 0;
}

// User Property may repeat anywhere; a PUBLISH may carry several Subscription Identifiers.
uint64_t repeatableProperties(PropContext c) {
    uint64_t m = bit(prop::kUserProperty);
    if (c == PropContext::Publish)
        m |= bit(prop::kSubscriptionIdentifier);
    return m;
}

// Value rules of single properties: flags are 0 or 1, some values may not be 0.
bool validPropertyValue(uint8_t id, uint32_t v) {
    using namespace prop;
    switch (id) {
        case kPayloadFormatIndicator:
        case kRequestProblemInformation:
        case kRequestResponseInformation:
        case kMaximumQos:
        case kRetainAvailable:
        case kWildcardSubscriptionAvailable:
        case kSubscriptionIdentifierAvailable:
        case kSharedSubscriptionAvailable:
            return v <= 1;
        case kReceiveMaximum:
        case kMaximumPacketSize:
        case kTopicAlias:
        case kSubscriptionIdentifier:
            return v != 0;
        default:
            return true;
    }
}

// ---- Reading fields of one packet body ----------------------------------------

class Reader {
public:
    explicit Reader(std::span<const uint8_t> d) : d_(d) {}

    size_t left() const { return d_.size() - pos_; }
    bool ok() const { return reason_ == nullptr; }
    const char* reason() const { return reason_; }
    DecodeErrorKind kind() const { return kind_; }

    // Records the first failure only.
    bool fail(const char* r, DecodeErrorKind kind = K::Malformed) {
        if (!reason_) {
            reason_ = r;
            kind_ = kind;
        }
        return false;
    }

    bool u8(uint8_t& v) {
        if (left() < 1)
            return fail(reason::kTruncated);
        v = d_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2)
            return fail(reason::kTruncated);
        v = static_cast<uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4)
            return fail(reason::kTruncated);
        v = (uint32_t{d_[pos_]} << 24) | (uint32_t{d_[pos_ + 1]} << 16) |
            (uint32_t{d_[pos_ + 2]} << 8) | uint32_t{d_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    bool varInt(uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!u8(b))
                return false;
            v |= uint32_t{b & 0x7Fu} << (7 * i);
            if (!(b & 0x80))
                return true;
        }
        return fail(reason::kVarIntTooLong);
    }
    // A length-prefixed field, not interpreted.
    bool raw(std::span<const uint8_t>& out) {
        uint16_t n;
        if (!u16(n))
            return false;
        return take(n, out);
    }
    bool take(size_t n, std::span<const uint8_t>& out) {
        if (left() < n)
            return fail(reason::kTruncated);
        out = d_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> rest() {
        auto r = d_.subspan(pos_);
        pos_ = d_.size();
        return r;
    }
    bool string(std::string& out) {
        std::span<const uint8_t> s;
        if (!raw(s))
            return false;
        std::string_view sv(reinterpret_cast<const char*>(s.data()), s.size());
        switch (checkMqttUtf8(sv)) {
            case Utf8Check::Ok:
                break;
            case Utf8Check::IllFormed:
                return fail(reason::kInvalidUtf8);
            case Utf8Check::NullCharacter:
                return fail(reason::kNullCharacter);
        }
        out.assign(sv);
        return true;
    }
    bool binary(SharedBytes& out) {
        std::span<const uint8_t> s;
        if (!raw(s))
            return false;
        out = std::make_shared<const Bytes>(s.begin(), s.end());
        return true;
    }
    // A packet identifier where the standard forbids 0.
    bool packetId(int32_t& out) {
        uint16_t v;
        if (!u16(v))
            return false;
        if (v == 0)
            return fail(reason::kPacketIdZero);
        out = v;
        return true;
    }
    bool end() { return left() == 0 || fail(reason::kTrailingBytes); }

private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
    const char* reason_ = nullptr;
    DecodeErrorKind kind_ = K::Malformed;
};

bool readProperties(Reader& r, PropContext ctx, PropertiesPtr& out) {
    uint32_t len;
    if (!r.varInt(len))
        return false;
    std::span<const uint8_t> block;
    if (!r.take(len, block))
        return false;
    if (len == 0) {
        out = MqttProperties::empty();
        return true;
    }
    const uint64_t allowed = allowedProperties(ctx);
    const uint64_t repeatable = repeatableProperties(ctx);
    uint64_t seen = 0;
    auto props = MqttProperties::create();
    Reader pr(block);
    while (pr.left() > 0) {
        uint8_t id;
        pr.u8(id);
        // Every identifier MQTT 5 defines is below 64 (and so a one-byte variable integer).
        if (id >= 64 || !(allowed & bit(id)))
            return r.fail(reason::kPropertyNotAllowed);
        if ((seen & bit(id)) && !(repeatable & bit(id)))
            return r.fail(reason::kDuplicateProperty, K::ProtocolError);
        seen |= bit(id);
        Property p{id, uint32_t{0}};
        switch (*propertyType(id)) {
            case PropertyType::Byte: {
                uint8_t v;
                if (!pr.u8(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = uint32_t{v};
                break;
            }
            case PropertyType::TwoByteInteger: {
                uint16_t v;
                if (!pr.u16(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = uint32_t{v};
                break;
            }
            case PropertyType::FourByteInteger: {
                uint32_t v;
                if (!pr.u32(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = v;
                break;
            }
            case PropertyType::VariableByteInteger: {
                uint32_t v;
                if (!pr.varInt(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = v;
                break;
            }
            case PropertyType::Utf8String: {
                std::string v;
                if (!pr.string(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = std::move(v);
                break;
            }
            case PropertyType::BinaryData: {
                SharedBytes v;
                if (!pr.binary(v))
                    return r.fail(pr.reason(), pr.kind());
                p.value = std::move(v);
                break;
            }
            case PropertyType::Utf8StringPair: {
                StringPair v;
                if (!pr.string(v.first) || !pr.string(v.second))
                    return r.fail(pr.reason(), pr.kind());
                p.value = std::move(v);
                break;
            }
        }
        if (auto* v = std::get_if<uint32_t>(&p.value); v && !validPropertyValue(id, *v))
            return r.fail(reason::kInvalidPropertyValue, K::ProtocolError);
        if (id == prop::kResponseTopic && hasWildcard(std::get<std::string>(p.value)))
            return r.fail(reason::kResponseTopicWildcard, K::ProtocolError);
        props->add(std::move(p));
    }
    out = std::move(props);
    return true;
}

// ---- Fixed header --------------------------------------------------------------

// Checks the type nibble and flags of a packet's first byte in the form of v.
const char* checkFirstByte(uint8_t first, MqttVersion v) {
    const uint8_t type = first >> 4;
    const uint8_t flags = first & 0x0F;
    if (type == 0)
        return reason::kReservedType;
    if (type == static_cast<uint8_t>(MessageType::AUTH) && v != MqttVersion::MQTT_5)
        return reason::kReservedType;
    switch (static_cast<MessageType>(type)) {
        case MessageType::PUBLISH:
            if (((flags >> 1) & 0x03) == 3)
                return reason::kPublishQos3;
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

// ---- Bodies ----------------------------------------------------------------------

struct ConnectResult {
    const char* reason = nullptr;
    DecodeErrorKind kind = K::Malformed;
};

ConnectResult failed(const Reader& r) {
    return {r.reason(), r.kind()};
}

ConnectResult decodeConnect(Reader& r, ConnectMessage& m,
                            std::optional<MqttVersion>* connectVersion) {
    std::span<const uint8_t> name;
    uint8_t level;
    if (!r.raw(name) || !r.u8(level))
        return failed(r);
    const std::string_view nameText(reinterpret_cast<const char*>(name.data()), name.size());
    if (nameText == "MQIsdp" && level == 3)
        m.version = MqttVersion::MQTT_3_1;
    else if (nameText == "MQTT" && level == 4)
        m.version = MqttVersion::MQTT_3_1_1;
    else if (nameText == "MQTT" && level == 5)
        m.version = MqttVersion::MQTT_5;
    else
        return {reason::kUnacceptableProtocolVersion, K::UnacceptableProtocolVersion};
    if (connectVersion)
        *connectVersion = m.version;
    const bool v5 = m.version == MqttVersion::MQTT_5;

    uint8_t flags;
    if (!r.u8(flags) || !r.u16(m.keepAlive))
        return failed(r);
    // MQTT 3.1 leaves the bit unused; 3.1.1 and 5 reserve it.
    if ((flags & 0x01) && m.version != MqttVersion::MQTT_3_1)
        return {reason::kConnectReservedFlag};
    m.cleanSession = flags & 0x02;
    m.willFlag = flags & 0x04;
    m.willQos = (flags >> 3) & 0x03;
    m.willRetain = flags & 0x20;
    m.passwordFlag = flags & 0x40;
    m.usernameFlag = flags & 0x80;
    if (m.willQos == 3)
        return {reason::kWillQos3};
    if (!m.willFlag && (m.willQos != 0 || m.willRetain) && m.version != MqttVersion::MQTT_3_1)
        return {reason::kWillFieldsWithoutWill};
    if (m.passwordFlag && !m.usernameFlag && !v5)
        return {reason::kPasswordWithoutUsername};

    if (v5 && !readProperties(r, PropContext::Connect, m.properties))
        return failed(r);
    if (m.properties->has(prop::kAuthenticationData) &&
        !m.properties->has(prop::kAuthenticationMethod))
        return {reason::kAuthDataWithoutMethod, K::ProtocolError};
    if (!r.string(m.clientId))
        return failed(r);
    if (m.willFlag) {
        if (v5 && !readProperties(r, PropContext::Will, m.willProperties))
            return failed(r);
        if (!r.string(m.willTopic) || !r.binary(m.willPayload))
            return failed(r);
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
        const size_t n = codePointCount(m.clientId);
        if (n < 1 || n > 23)
            return {reason::kIdentifierRejected, K::IdentifierRejected};
    }
    return {};
}

bool decodeConnAck(Reader& r, ConnAckMessage& m, bool v5) {
    uint8_t flags;
    if (!r.u8(flags) || !r.u8(m.reasonCode))
        return false;
    if (flags & 0xFE)
        return r.fail(reason::kConnAckReservedFlags);
    m.sessionPresent = flags & 0x01;
    if (v5 && !readProperties(r, PropContext::ConnAck, m.properties))
        return false;
    return r.end();
}

bool decodePublish(Reader& r, uint8_t first, PublishMessage& m, bool v5, Peer peer) {
    m.dup = first & 0x08;
    m.qos = (first >> 1) & 0x03;
    m.retain = first & 0x01;
    if (!r.string(m.topic))
        return false;
    if (m.qos > 0 && !r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Publish, m.properties))
        return false;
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
    auto payload = r.rest();
    m.payload = std::make_shared<const Bytes>(payload.begin(), payload.end());
    return true;
}

// The reason codes MQTT 5 defines for PUBACK and PUBREC, and for PUBREL and PUBCOMP.
bool validAckReason(MessageType t, uint8_t code) {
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

bool decodePubAck(Reader& r, PubAckMessage& m, bool v5) {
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

bool decodeSubscribe(Reader& r, SubscribeMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Subscribe, m.properties))
        return false;
    while (r.left() > 0) {
        Subscription s;
        uint8_t opts;
        if (!r.string(s.filter) || !r.u8(opts))
            return false;
        s.qos = opts & 0x03;
        if (s.qos == 3)
            return r.fail(reason::kSubscriptionQos3);
        if (v5) {
            s.noLocal = opts & 0x04;
            s.retainAsPublished = opts & 0x08;
            s.retainHandling = (opts >> 4) & 0x03;
            if (opts & 0xC0)
                return r.fail(reason::kSubscriptionReserved);
            if (s.retainHandling == 3)
                return r.fail(reason::kRetainHandling3, K::ProtocolError);
            if (s.noLocal && std::string_view(s.filter).starts_with("$share/"))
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

bool decodeSubAck(Reader& r, SubAckMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::SubAck, m.properties))
        return false;
    auto codes = r.rest();
    m.reasonCodes.assign(codes.begin(), codes.end());
    return true;
}

bool decodeUnsubscribe(Reader& r, UnsubscribeMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
    if (v5 && !readProperties(r, PropContext::Unsubscribe, m.properties))
        return false;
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

bool decodeUnsubAck(Reader& r, UnsubAckMessage& m, bool v5) {
    if (!r.packetId(m.packetId))
        return false;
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
bool decodeReasonAndProperties(Reader& r, M& m, PropContext ctx, bool v5) {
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
        if (typeNibble != 0)
            e.type = static_cast<MessageType>(typeNibble);
        return e;
    };
    if (const char* why = checkFirstByte(first, v))
        return error(why);

    const bool v5 = v == MqttVersion::MQTT_5;
    Reader r(body);
    auto done = [&](auto&& m, bool ok) -> DecodeResult {
        if (!ok)
            return error(r.reason(), r.kind());
        return MqttMessage(std::move(m));
    };
    switch (static_cast<MessageType>(typeNibble)) {
        case MessageType::CONNECT: {
            ConnectMessage m;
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

// ---- FrameDecoder -------------------------------------------------------------------

namespace {
// A buffer grown past this by one large packet is given back once empty.
constexpr size_t kKeepCapacity = 64 * 1024;
}  // namespace

FrameDecoder::FrameDecoder(uint32_t maxMessageSize, Peer peer)
    : maxMessageSize_(maxMessageSize), peer_(peer) {}

FrameDecoder::FrameDecoder(uint32_t maxMessageSize, MqttVersion form, Peer peer)
    : maxMessageSize_(maxMessageSize), form_(form), peer_(peer) {}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
    if (stopped_ || bytes.empty())
        return;
    // Walk the packet boundaries: bodies are skipped whole, header bytes are read
    // one by one so that a length over the limit stops the intake at its header.
    size_t pos = 0;
    const size_t n = bytes.size();
    while (pos < n) {
        if (bodyLeft_ > 0) {
            const size_t take = std::min<size_t>(bodyLeft_, n - pos);
            pos += take;
            bodyLeft_ -= static_cast<uint32_t>(take);
            continue;
        }
        const uint8_t b = bytes[pos++];
        if (headerBytes_ == 0) {
            headerBytes_ = 1;
            lengthValue_ = 0;
            continue;
        }
        lengthValue_ |= uint32_t{b & 0x7Fu} << (7 * (headerBytes_ - 1));
        ++headerBytes_;
        if (b & 0x80) {
            if (headerBytes_ == 5) {
                stopped_ = true;  // a fifth length byte: next() reports it
                break;
            }
            continue;
        }
        headerBytes_ = 0;
        if (lengthValue_ > maxMessageSize_) {
            stopped_ = true;  // next() reports it once it reaches this header
            break;
        }
        bodyLeft_ = lengthValue_;
    }

    if (offset_ > 0 && offset_ * 2 >= buf_.size()) {
        // Most of the buffer is decoded already: move the unread tail to the front.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
}

DecodeResult FrameDecoder::fail(DecodeError e) {
    failed_ = true;
    stopped_ = true;
    std::vector<uint8_t>().swap(buf_);
    offset_ = 0;
    return e;
}

DecodeResult FrameDecoder::next() {
    if (failed_)
        return NeedMore{};
    const size_t avail = buf_.size() - offset_;
    if (avail == 0)
        return NeedMore{};
    const uint8_t* p = buf_.data() + offset_;
    const uint8_t first = p[0];
    const uint8_t typeNibble = first >> 4;
    auto error = [&](const char* why, DecodeErrorKind kind) {
        DecodeError e{kind, why, std::nullopt};
        if (typeNibble != 0)
            e.type = static_cast<MessageType>(typeNibble);
        return fail(std::move(e));
    };

    // Header checks come before waiting for the body.
    if (const char* why = checkFirstByte(first, form_))
        return error(why, K::Malformed);
    uint32_t length = 0;
    size_t headerLen = 1;
    for (;;) {
        if (headerLen >= avail)
            return NeedMore{};
        const uint8_t b = p[headerLen];
        length |= uint32_t{b & 0x7Fu} << (7 * (headerLen - 1));
        ++headerLen;
        if (!(b & 0x80))
            break;
        if (headerLen == 5)
            return error(reason::kRemainingLengthTooLong, K::Malformed);
    }
    if (length > maxMessageSize_)
        return error(reason::kPacketTooLarge, K::PacketTooLarge);
    if (avail - headerLen < length)
        return NeedMore{};

    std::optional<MqttVersion> connectVersion;
    DecodeResult result = decodeBody(first, {p + headerLen, length}, form_, &connectVersion, peer_);
    offset_ += headerLen + length;
    if (connectVersion) {
        version_ = connectVersion;
        form_ = *connectVersion;
    }
    if (auto* e = std::get_if<DecodeError>(&result))
        return fail(std::move(*e));
    if (offset_ == buf_.size()) {
        offset_ = 0;
        if (buf_.capacity() > kKeepCapacity)
            std::vector<uint8_t>().swap(buf_);
        else
            buf_.clear();
    }
    return result;
}

}  // namespace halvik::codec
