// MqttEndpoint's MQTT 5 property getters and the property groups of received messages.
#include "halvik/endpoint/MqttEndpoint.h"

namespace halvik {

// A missing property reads as 0, so use this only where 0 and absent may be treated alike.
// Four-byte values above 2147483647 come out negative; a caller that needs the full range casts
// back to uint32_t, as transferConnect does.
int32_t MqttEndpoint::getInt(const codec::MqttProperties& properties, uint8_t id) {
    return properties.getInt(id).value_or(0);
}

// Keeps absence visible: a property that was not sent gives an empty optional, one sent with no
// characters gives an empty string.
std::optional<std::string> MqttEndpoint::getString(const codec::MqttProperties& properties,
                                                   uint8_t id) {
    return properties.getString(id);
}

SharedBytes MqttEndpoint::getBytes(const codec::MqttProperties& properties, uint8_t id) {
    return properties.getBinary(id);
}

namespace {

// Lets the parsers below read a message without properties like one with an empty set, so that
// none of them needs its own null check.
const codec::MqttProperties& setOf(const codec::PropertiesPtr& p) {
    return p ? *p : *codec::MqttProperties::empty();
}

}  // namespace

ConnectPair MqttEndpoint::parserConnectPair(const codec::MqttProperties& p) {
    using namespace codec::prop;
    ConnectPair pair;
    pair.sessionExpiry = getInt(p, kSessionExpiryInterval);
    // The protocol forbids 0 for Receive Maximum and Maximum Packet Size, so a 0 in these two
    // fields means that the client sent none.
    pair.receiveMaximum = getInt(p, kReceiveMaximum);
    pair.maxPacketSize = getInt(p, kMaximumPacketSize);
    pair.maxTopicAliasMaximum = getInt(p, kTopicAliasMaximum);
    pair.requestResponseInformation = getInt(p, kRequestResponseInformation);
    pair.requestProblemInformation = getInt(p, kRequestProblemInformation);
    pair.userProperty = p.userProperties();
    pair.authMethod = getString(p, kAuthenticationMethod);
    pair.authData = getBytes(p, kAuthenticationData);
    return pair;
}

WillPair MqttEndpoint::parserWillPair(const codec::MqttProperties& p) {
    using namespace codec::prop;
    WillPair pair;
    // Here 0 needs no distinction from absent, since the protocol's default is to publish the will
    // without delay.
    pair.willDelayInterval = getInt(p, kWillDelayInterval);
    pair.payloadFormatIndicator = getInt(p, kPayloadFormatIndicator);
    pair.messageExpiryInterval = getInt(p, kMessageExpiryInterval);
    // The field contextType is filled from the Content Type property.
    pair.contextType = getString(p, kContentType);
    pair.responseTopic = getString(p, kResponseTopic);
    pair.correlationData = getBytes(p, kCorrelationData);
    pair.userProperty = p.userProperties();
    return pair;
}

PublishPair MqttEndpoint::parserPublishPair(const codec::PublishMessage& m) {
    using namespace codec::prop;
    const codec::MqttProperties& p = setOf(m.properties);
    PublishPair pair;
    // The protocol defines only 0 and 1, so the narrowing loses nothing. copyProperties relies on
    // 0 for a missing indicator and then leaves the property out.
    pair.payloadFormatIndicator = static_cast<int8_t>(getInt(p, kPayloadFormatIndicator));
    pair.publicationExpiryInterval = getInt(p, kMessageExpiryInterval);
    // An alias of 0 is not allowed in MQTT 5, so 0 means that none was sent.
    pair.topicAlias = getInt(p, kTopicAlias);
    pair.responseTopic = getString(p, kResponseTopic);
    pair.correlationData = getBytes(p, kCorrelationData);
    pair.userProperty = p.userProperties();
    pair.contentType = getString(p, kContentType);
    return pair;
}

AckPair MqttEndpoint::parserAckPair(const codec::PubAckMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    AckPair pair;
    pair.reason = getString(p, codec::prop::kReasonString);
    pair.userProperty = p.userProperties();
    return pair;
}

SubPair MqttEndpoint::parserSubscribePair(const codec::SubscribeMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    SubPair pair;
    // Valid subscription identifiers start at 1, so 0 stands for none.
    pair.subIdentifier = getInt(p, codec::prop::kSubscriptionIdentifier);
    pair.userProperty = p.userProperties();
    return pair;
}

UnSubPair MqttEndpoint::parserUnSubscribePair(const codec::UnsubscribeMessage& m) {
    UnSubPair pair;
    // User properties are the only kind an MQTT 5 UNSUBSCRIBE can carry.
    pair.userProperty = setOf(m.properties).userProperties();
    return pair;
}

DisconnectPair MqttEndpoint::parserDisconnectPair(const codec::DisconnectMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    DisconnectPair pair;
    // Stored as a signed byte like the acknowledgement reasons: 142 becomes -114, and a cast to
    // uint8_t gives 142 back.
    pair.reason = static_cast<int8_t>(m.reasonCode);
    // Read directly, not through the getInt helper, because absent and 0 differ here: without the
    // property the interval from the CONNECT stays in force, while 0 ends the session at the
    // close.
    pair.sessionExpiryInterval = p.getInt(codec::prop::kSessionExpiryInterval);
    pair.userProperty = p.userProperties();
    return pair;
}

AuthPair MqttEndpoint::parserAuthPair(const codec::AuthMessage& m) {
    using namespace codec::prop;
    const codec::MqttProperties& p = setOf(m.properties);
    AuthPair pair;
    pair.authMethod = getString(p, kAuthenticationMethod);
    pair.authData = getBytes(p, kAuthenticationData);
    pair.reason = static_cast<int8_t>(m.reasonCode);
    pair.userProperties = p.userProperties();
    return pair;
}

}  // namespace halvik
