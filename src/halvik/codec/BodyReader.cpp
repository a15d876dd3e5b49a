/*
 * Parses an MQTT 5 property block from a packet body and enforces the rules of the packet type it
 * belongs to. readProperties takes the length and the bytes it covers from the caller's reader,
 * then walks them with a second reader of its own. Each identifier is checked against two bit
 * masks built for the context, one for what is allowed and one for what may repeat, before its
 * value is read by type and tested. A failure ends up on the caller's reader, and the result is
 * handed over only after the whole block has passed.
 */
#include "halvik/codec/BodyReader.h"

#include "halvik/codec/TopicRules.h"

namespace halvik::codec {

namespace {

using K = DecodeErrorKind;

// ---- Properties allowed per packet, as bit masks over the identifier --------

constexpr uint64_t bit(uint8_t id) {
    // The identifier must be below 64, since a wider shift of a 64-bit value is undefined;
    // readProperties tests that before it calls this.
    return uint64_t{1} << id;
}

template <typename... Ids>
constexpr uint64_t mask(Ids... ids) {
    // Folds the single bits into one word, so a membership test is one AND however long the list
    // is.
    return (bit(ids) | ...);
}

// A property missing from its context's list here is refused as not allowed before its value is
// read.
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
    // Reached only with a value outside the enumeration; the empty mask then refuses every
    // property.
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
        // The other integer properties accept the full range of their type, so a Topic Alias
        // Maximum of 0 passes while a Topic Alias of 0 does not.
        default:
            return true;
    }
}

}  // namespace

// Returns false with the reason recorded on r, and leaves out untouched in that case.
bool readProperties(BodyReader& r, PropContext ctx, PropertiesPtr& out) {
    uint32_t len;
    if (!r.varInt(len))
        return false;
    // Taking the block moves r past all the properties at once, so after success r stands at the
    // field that follows them.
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
    // The second reader ends where the block ends, so a value cannot run into later fields. With a
    // length of 3, an identifier leaves 2 bytes, and a four-byte integer fails as truncated even
    // if r has more. Callers look at r, which is why each failure of pr is copied to it.
    BodyReader pr(block);
    while (pr.left() > 0) {
        // The loop condition guarantees one byte, so this read cannot fail.
        uint8_t id;
        pr.u8(id);
        // Every identifier MQTT 5 defines is below 64 (and so a one-byte variable integer).
        if (id >= 64 || !(allowed & bit(id)))
            return r.fail(reason::kPropertyNotAllowed);
        // A forbidden identifier counts as malformed, the default kind, but a forbidden repeat is
        // a protocol error.
        if ((seen & bit(id)) && !(repeatable & bit(id)))
            return r.fail(reason::kDuplicateProperty, K::ProtocolError);
        seen |= bit(id);
        Property p{id, uint32_t{0}};
        // The dereference relies on propertyType knowing every identifier listed in the masks; one
        // added there needs a type too.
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
        // Only integer values are tested here; for strings and binary data get_if yields null.
        if (auto* v = std::get_if<uint32_t>(&p.value); v && !validPropertyValue(id, *v))
            return r.fail(reason::kInvalidPropertyValue, K::ProtocolError);
        // std::get throws on another alternative, so this needs the Response Topic to be typed as
        // a string.
        if (id == prop::kResponseTopic && hasWildcard(std::get<std::string>(p.value)))
            return r.fail(reason::kResponseTopicWildcard, K::ProtocolError);
        props->add(std::move(p));
    }
    out = std::move(props);
    return true;
}

}  // namespace halvik::codec
