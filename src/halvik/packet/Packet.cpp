/*
 * Prints and hashes endpoints and PROXY data by pointer identity, and picks a property set by MQTT
 * version; unlike replyProperties(), a CONNECT yields null for MQTT 5.
 */
#include "halvik/packet/Packet.h"

namespace halvik {

std::string toText(const EndpointPtr& e) {
    return identityText("Endpoint", e.get());
}
int32_t hashOf(const EndpointPtr& e) {
    return identityHash(e.get());
}
std::string toText(const ProxyMessagePtr& p) {
    return identityText("ProxyMessage", p.get());
}
int32_t hashOf(const ProxyMessagePtr& p) {
    return identityHash(p.get());
}

codec::PropertiesPtr replyProperties(bool mqtt5) {
    // The empty set is shared, so no caller may add to it.
    return mqtt5 ? codec::MqttProperties::create() : codec::MqttProperties::empty();
}

codec::PropertiesPtr ConnectPacket::getMqttProperties() const {
    if (version_ == codec::MqttVersion::MQTT_5)
        return nullptr;
    return codec::MqttProperties::empty();
}

}  // namespace halvik
