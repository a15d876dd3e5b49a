#include "halvik/packet/Packet.h"

#include "halvik/Endpoint.h"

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

codec::PropertiesPtr replyProperties(const EndpointPtr& endpoint) {
    if (endpoint && endpoint->isMqtt5())
        return codec::MqttProperties::create();
    return codec::MqttProperties::empty();
}

codec::PropertiesPtr ConnectPacket::getMqttProperties() const {
    if (endpoint_ && endpoint_->isMqtt5())
        return nullptr;
    return codec::MqttProperties::empty();
}

}  // namespace halvik
