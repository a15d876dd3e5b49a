// MqttProcessor's subscription handling: SUBSCRIBE with its retained messages, and
// UNSUBSCRIBE.
#include "halvik/process/MqttProcessor.h"

#include <algorithm>

#include "halvik/api/Endpoint.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/codec/ReasonCodes.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/config/InitConfig.h"
#include "halvik/log/Logger.h"
#include "halvik/packet/msg/RetainMessage.h"
#include "halvik/topic/RetainStore.h"
#include "halvik/topic/TopicRegistry.h"

namespace halvik {

namespace {

// The key a subscription is indexed under: a shared one under its filter part.
std::string indexKey(const SubscribeTopic& s) {
    return s.share() ? std::string(codec::sharedFilterPart(s.topic()).value_or("")) : s.topic();
}

}  // namespace

// The lambda shares ownership of the packet, so it stays alive until the returned task runs;
// nothing is subscribed before then.
Deferred MqttProcessor::processSubscribe(std::shared_ptr<SubscribePacket> packet) {
    return [this, packet] { handleSubscribe(*packet); };
}

void MqttProcessor::handleSubscribe(const SubscribePacket& packet) {
    const EndpointPtr& endpoint = packet.endpoint();
    const auto& config = endpoint->getMqttConfig();
    log::Logger& logger = context_->getLogger();
    std::vector<int32_t> codes;
    codes.reserve(packet.subscribeTopics().size());
    // Where the stored subscriptions' copies go; asked for once per packet.
    SubscriberPtr subscriber;
    for (const SubscribeTopic& sub : packet.subscribeTopics()) {
        logger.info("read sub  %s %s %s %s %d", endpoint->getClientId(), endpoint->getClientIp(),
                    sub.topic(), log::qosText(sub.qos()), packet.messageId());
        const std::string& topic = sub.topic();
        const bool valid =
            sub.share() ? codec::validSharedFilter(topic) : codec::validTopicFilter(topic);
        if (sub.share() && !config.supportShareSubscribe()) {
            codes.push_back(codec::reason::kSharedNotSupported);
        } else if (sub.isWildcard() && !config.supportWildcardSubscribe()) {
            codes.push_back(codec::reason::kWildcardNotSupported);
        } else if (!valid) {
            codes.push_back(codec::reason::kTopicFilterInvalid);
        } else {
            // A repeated filter replaces the QoS and gets its retained messages again.
            if (!subscriber)
                subscriber = context_->getChannelRegistry().subscriber(endpoint->getClientId());
            context_->getTopicRegistry().replaceTopicSubscribe(indexKey(sub),
                                                               sub.withSubscriber(subscriber));
            endpoint->removeSubscribeTopic(sub);
            endpoint->addSubscribeTopic(sub);
            if (!sub.share())
                deliverRetained(endpoint, sub);
            codes.push_back(sub.qos());
        }
    }
    endpoint->writeSubAck(packet.messageId(), codes, packet.getMqttProperties());
}

void MqttProcessor::deliverRetained(const EndpointPtr& endpoint, const SubscribeTopic& sub) {
    OutboundSessionPtr outbound = endpoint->outbound();
    if (!outbound)
        return;
    RetainStore& store = context_->getRetainStore();
    const int64_t now = nowMillis();
    for (const auto& retained : store.get(sub.topic())) {
        if (retained->isExpired(now)) {
            store.del(retained->getTopic(), retained);
            continue;
        }
        const int32_t qos = std::min(retained->qos(), sub.qos());
        auto publish = std::make_shared<PublishPacket>(endpoint, 0, retained->getTopic(), qos,
                                                       retained->payload(), true, false, false,
                                                       retained->timestamp(), retained->pair());
        // Handed to new subscriptions with RETAIN 1.
        outbound->deliver(std::make_shared<Publication>(std::move(publish), true), qos);
    }
}

Deferred MqttProcessor::processUnSubscribe(std::shared_ptr<UnsubscribePacket> packet) {
    return [this, packet] {
        const EndpointPtr& endpoint = packet->endpoint();
        const std::string clientId = endpoint->getClientId();
        log::Logger& logger = context_->getLogger();
        std::vector<int32_t> codes;
        for (const auto& [filter, shared] : packet->topics()) {
            logger.info("read unsub  %s %s %s ", clientId, endpoint->getClientIp(),
                        shared ? std::string(codec::kSharePrefix) + filter : filter);
            // The QoS of 0 is only a filler, since an UNSUBSCRIBE carries none.
            SubscribeTopic key(clientId, filter, 0, shared);
            context_->getTopicRegistry().removeTopicSubscribe(indexKey(key), key);
            endpoint->removeSubscribeTopic(key);
            // Success is reported even if the client never had this subscription, as the removals'
            // outcome is not consulted.
            codes.push_back(codec::reason::kSuccess);
        }
        endpoint->writeUnsubAck(packet->messageId(), codes, packet->getMqttProperties());
    };
}

}  // namespace halvik
