/*
 * Classifies property identifiers by their wire type and implements lookup, comparison and
 * printing for a property set. Lookups scan the stored list in order: the single-value getters go
 * through find() and see the first match, while getInts and userProperties gather repeated
 * entries. The getters check the kind of value actually stored, not what propertyType says about
 * the identifier.
 */
#include "halvik/codec/MqttProperties.h"

#include <fmt/format.h>

namespace halvik::codec {

// The four integer types differ in their form on the wire; in memory their values share uint32_t.
// An identifier not listed here yields nullopt, so a new property needs a case before it is
// recognised.
std::optional<PropertyType> propertyType(uint8_t id) {
    using T = PropertyType;
    switch (id) {
        case prop::kPayloadFormatIndicator:
        case prop::kRequestProblemInformation:
        case prop::kRequestResponseInformation:
        case prop::kMaximumQos:
        case prop::kRetainAvailable:
        case prop::kWildcardSubscriptionAvailable:
        case prop::kSubscriptionIdentifierAvailable:
        case prop::kSharedSubscriptionAvailable:
            return T::Byte;
        case prop::kServerKeepAlive:
        case prop::kReceiveMaximum:
        case prop::kTopicAliasMaximum:
        case prop::kTopicAlias:
            return T::TwoByteInteger;
        case prop::kMessageExpiryInterval:
        case prop::kSessionExpiryInterval:
        case prop::kWillDelayInterval:
        case prop::kMaximumPacketSize:
            return T::FourByteInteger;
        case prop::kSubscriptionIdentifier:
            return T::VariableByteInteger;
        case prop::kContentType:
        case prop::kResponseTopic:
        case prop::kAssignedClientIdentifier:
        case prop::kAuthenticationMethod:
        case prop::kResponseInformation:
        case prop::kServerReference:
        case prop::kReasonString:
            return T::Utf8String;
        case prop::kCorrelationData:
        case prop::kAuthenticationData:
            return T::BinaryData;
        case prop::kUserProperty:
            return T::Utf8StringPair;
        default:
            return std::nullopt;
    }
}

bool Property::operator==(const Property& o) const {
    // Comparing the variant index first ensures that the std::get on the other value below cannot
    // throw.
    if (id != o.id || value.index() != o.value.index())
        return false;
    // Binary values need their own path, because the variant's comparison would compare the shared
    // pointers by address. Null equals only null, not an empty array.
    if (auto* b = std::get_if<SharedBytes>(&value)) {
        const auto& ob = std::get<SharedBytes>(o.value);
        if (!*b || !ob)
            return *b == ob;
        return **b == *ob;
    }
    return value == o.value;
}

// The static is built once, on first use, with thread-safe initialisation, and shared by all
// callers. It is const because a change would show in every message that uses it as its default.
std::shared_ptr<const MqttProperties> MqttProperties::empty() {
    static const auto kEmpty = std::make_shared<const MqttProperties>();
    return kEmpty;
}

std::shared_ptr<MqttProperties> MqttProperties::create() {
    return std::make_shared<MqttProperties>();
}

// The result points into items_, so it must not be kept after the set is changed or destroyed.
const Property* MqttProperties::find(uint8_t id) const {
    for (const auto& p : items_)
        if (p.id == id)
            return &p;
    return nullptr;
}

// Absent and non-integer properties both give nullopt. Values above 2147483647 turn negative in
// the cast, so 4294967295 is returned as -1; getInts keeps them unsigned.
std::optional<int32_t> MqttProperties::getInt(uint8_t id) const {
    const Property* p = find(id);
    if (!p)
        return std::nullopt;
    if (auto* v = std::get_if<uint32_t>(&p->value))
        return static_cast<int32_t>(*v);
    return std::nullopt;
}

// A property present with an empty string returns that string, not nullopt, so callers can tell it
// from an absent one.
std::optional<std::string> MqttProperties::getString(uint8_t id) const {
    const Property* p = find(id);
    if (!p)
        return std::nullopt;
    if (auto* v = std::get_if<std::string>(&p->value))
        return *v;
    return std::nullopt;
}

// Null covers an absent property, one of another kind and a stored null alike.
SharedBytes MqttProperties::getBinary(uint8_t id) const {
    const Property* p = find(id);
    if (!p)
        return nullptr;
    if (auto* v = std::get_if<SharedBytes>(&p->value))
        return *v;
    return nullptr;
}

// Needed where an identifier may repeat, as Subscription Identifiers do in a PUBLISH; the list
// order is kept.
std::vector<uint32_t> MqttProperties::getInts(uint8_t id) const {
    std::vector<uint32_t> out;
    for (const auto& p : items_)
        if (p.id == id)
            if (auto* v = std::get_if<uint32_t>(&p.value))
                out.push_back(*v);
    return out;
}

std::vector<StringPair> MqttProperties::userProperties() const {
    std::vector<StringPair> out;
    for (const auto& p : items_)
        if (p.id == prop::kUserProperty)
            if (auto* v = std::get_if<StringPair>(&p.value))
                out.push_back(*v);
    return out;
}

// An identifier 0x21 holding 10 prints as "MqttProperties[0x21=10]". Strings and pairs are written
// in full, binary values by size, and a null binary value reads "<0 bytes>" like an empty one.
std::string MqttProperties::toString() const {
    std::string s = "MqttProperties[";
    bool first = true;
    for (const auto& p : items_) {
        if (!first)
            s += ", ";
        first = false;
        s += fmt::format("0x{:02X}=", p.id);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The last branch handles the string pair by elimination; another alternative
                // added to the value needs its own branch here.
                if constexpr (std::is_same_v<V, uint32_t>)
                    s += std::to_string(v);
                else if constexpr (std::is_same_v<V, std::string>)
                    s += v;
                else if constexpr (std::is_same_v<V, SharedBytes>)
                    s += fmt::format("<{} bytes>", v ? v->size() : 0);
                else
                    s += "(" + v.first + ", " + v.second + ")";
            },
            p.value);
    }
    return s + "]";
}

}  // namespace halvik::codec
