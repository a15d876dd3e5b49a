#pragma once
// The MQTT 5 property set of one control packet: typed values by identifier,
// kept in wire order. Repeated identifiers are kept; getters yield the first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "halvik/util/Values.h"

namespace halvik::codec {

// Property identifiers defined by MQTT 5.0.
namespace prop {
inline constexpr uint8_t kPayloadFormatIndicator = 0x01;
inline constexpr uint8_t kMessageExpiryInterval = 0x02;
inline constexpr uint8_t kContentType = 0x03;
inline constexpr uint8_t kResponseTopic = 0x08;
inline constexpr uint8_t kCorrelationData = 0x09;
inline constexpr uint8_t kSubscriptionIdentifier = 0x0B;
inline constexpr uint8_t kSessionExpiryInterval = 0x11;
inline constexpr uint8_t kAssignedClientIdentifier = 0x12;
inline constexpr uint8_t kServerKeepAlive = 0x13;
inline constexpr uint8_t kAuthenticationMethod = 0x15;
inline constexpr uint8_t kAuthenticationData = 0x16;
inline constexpr uint8_t kRequestProblemInformation = 0x17;
inline constexpr uint8_t kWillDelayInterval = 0x18;
inline constexpr uint8_t kRequestResponseInformation = 0x19;
inline constexpr uint8_t kResponseInformation = 0x1A;
inline constexpr uint8_t kServerReference = 0x1C;
inline constexpr uint8_t kReasonString = 0x1F;
inline constexpr uint8_t kReceiveMaximum = 0x21;
inline constexpr uint8_t kTopicAliasMaximum = 0x22;
inline constexpr uint8_t kTopicAlias = 0x23;
inline constexpr uint8_t kMaximumQos = 0x24;
inline constexpr uint8_t kRetainAvailable = 0x25;
inline constexpr uint8_t kUserProperty = 0x26;
inline constexpr uint8_t kMaximumPacketSize = 0x27;
inline constexpr uint8_t kWildcardSubscriptionAvailable = 0x28;
inline constexpr uint8_t kSubscriptionIdentifierAvailable = 0x29;
inline constexpr uint8_t kSharedSubscriptionAvailable = 0x2A;
}  // namespace prop

// Wire types of property values.
enum class PropertyType {
    Byte,
    TwoByteInteger,
    FourByteInteger,
    VariableByteInteger,
    Utf8String,
    BinaryData,
    Utf8StringPair
};

// The wire type of a property identifier, or nullopt when MQTT 5 defines none.
std::optional<PropertyType> propertyType(uint8_t id);

using StringPair = std::pair<std::string, std::string>;

struct Property {
    uint8_t id = 0;
    // Integers of every width are held as uint32_t as they are on the wire.
    std::variant<uint32_t, std::string, SharedBytes, StringPair> value;

    bool operator==(const Property& o) const;
};

class MqttProperties {
public:
    // The one shared, immutable empty set.
    static std::shared_ptr<const MqttProperties> empty();
    // A new empty set of its own that the holder may fill.
    static std::shared_ptr<MqttProperties> create();

    MqttProperties() = default;

    void add(Property p) { items_.push_back(std::move(p)); }
    void addInt(uint8_t id, uint32_t v) { add({id, v}); }
    void addString(uint8_t id, std::string v) { add({id, std::move(v)}); }
    void addBinary(uint8_t id, SharedBytes v) { add({id, std::move(v)}); }
    void addUserProperty(std::string name, std::string value) {
        add({prop::kUserProperty, StringPair{std::move(name), std::move(value)}});
    }

    bool isEmpty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    const std::vector<Property>& items() const { return items_; }

    const Property* find(uint8_t id) const;
    bool has(uint8_t id) const { return find(id) != nullptr; }
    // The first integer value of id; Four Byte Integers above 2^31-1 read negative.
    std::optional<int32_t> getInt(uint8_t id) const;
    std::optional<std::string> getString(uint8_t id) const;
    SharedBytes getBinary(uint8_t id) const;
    // Every integer value of id, in wire order (e.g. Subscription Identifiers).
    std::vector<uint32_t> getInts(uint8_t id) const;
    // User Property entries in wire order, duplicates included.
    std::vector<StringPair> userProperties() const;

    bool operator==(const MqttProperties& o) const { return items_ == o.items_; }
    std::string toString() const;

private:
    std::vector<Property> items_;
};

using PropertiesPtr = std::shared_ptr<const MqttProperties>;

}  // namespace halvik::codec
