// MqttProcessor's publish handling: PUBLISH with its acknowledgement and retained
// update, and the PUBACK, PUBREC, PUBREL and PUBCOMP flows.
#include "halvik/process/MqttProcessor.h"

#include <algorithm>

#include "halvik/api/Endpoint.h"
#include "halvik/codec/ReasonCodes.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/config/InitConfig.h"
#include "halvik/log/Logger.h"
#include "halvik/packet/msg/RetainMessage.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/topic/RetainStore.h"

namespace halvik {

Deferred MqttProcessor::processPublish(std::shared_ptr<PublishPacket> packet) {
    return [this, packet] { handlePublish(packet); };
}

void MqttProcessor::handlePublish(const std::shared_ptr<PublishPacket>& packet) {
    const EndpointPtr& endpoint = packet->endpoint();
    // The decoder refuses such names already; nothing with one is retained or delivered.
    if (codec::checkTopicName(packet->getTopic()) != codec::TopicNameCheck::Ok) {
        endpoint->closeWithReason(codec::reason::kProtocolError);
        return;
    }
    log::Logger& logger = context_->getLogger();
    if (logger.enabled(log::Level::Info)) {
        logger.info("read pub  %s %s %s %d %s ", endpoint->getClientId(), endpoint->getClientIp(),
                    log::qosText(packet->getQos()), packet->messageId(),
                    hexText(packet->getPayload()));
    }
    // A closed or taken-over connection's messages are delivered, with nothing to answer.
    if (endpoint->isClosed() || endpoint->sessionGuard().retired()) {
        doRetain(*packet);
        sendMessage(*packet);
        return;
    }
    auto& retry = context_->getRetryManager();
    // The window is the publisher's own: other clients' pending flows never refuse it.
    // A 3.x publisher cannot be told that the window is full: its message is taken.
    const bool windowFull = endpoint->isMqtt5() && retry.checkOverLimit(endpoint->getClientId());
    const int32_t id = packet->messageId();
    if (packet->getQos() == 1) {
        if (windowFull) {
            endpoint->writePublishAck(id, codec::reason::kQuotaExceeded,
                                      replyProperties(endpoint->isMqtt5()));
            return;
        }
        doRetain(*packet);
        endpoint->writePublishAck(id, codec::reason::kSuccess,
                                  replyProperties(endpoint->isMqtt5()));
        sendFromTask(*packet, endpoint);
    } else if (packet->getQos() == 2) {
        std::optional<AckPair> ackPair;
        if (endpoint->isMqtt5()) {
            AckPair pair;
            if (packet->getPair())
                pair.userProperty = packet->getPair()->userProperty;
            ackPair = std::move(pair);
        }
        // The hold's bounds come first: past them the endpoint has ended the connection.
        Qos2Hold::Result held = endpoint->cacheQos2Message(packet);
        if (held == Qos2Hold::Result::OverCount || held == Qos2Hold::Result::OverBytes)
            return;
        if (windowFull) {
            if (held == Qos2Hold::Result::Held)
                endpoint->removeQos2Message(id);  // refused after all
            endpoint->writePublishRec(std::make_shared<PublishRecPacket>(
                endpoint, id, static_cast<int8_t>(codec::reason::kQuotaExceeded), nowMillis(),
                false, ackPair));
            return;
        }
        doRetain(*packet);
        uint8_t reason = held == Qos2Hold::Result::Held ? codec::reason::kSuccess
                                                        : codec::reason::kPacketIdInUse;
        endpoint->writePublishRec(std::make_shared<PublishRecPacket>(
            endpoint, id, static_cast<int8_t>(reason), nowMillis(), true, ackPair));
    } else {
        doRetain(*packet);
        sendFromTask(*packet, endpoint);
    }
}

void MqttProcessor::doRetain(const PublishPacket& packet) {
    if (!packet.isRetain())
        return;
    RetainStore& store = context_->getRetainStore();
    if (!packet.getPayload() || packet.getPayload()->empty()) {
        store.del(packet.getTopic());
        return;
    }
    const auto& system = context_->getMqttConfig().system();
    int64_t lifetimeMs = secondsToMillis(system ? system->maxRetainExpiryInterval() : 0);
    // A Message Expiry Interval shorter than the node's lifetime ends the message sooner.
    if (const auto& pair = packet.getPair(); pair && pair->publicationExpiryInterval != 0) {
        lifetimeMs = std::min<int64_t>(
            lifetimeMs, int64_t{static_cast<uint32_t>(pair->publicationExpiryInterval)} * 1000);
    }
    const EndpointPtr& endpoint = packet.endpoint();
    store.add(packet.getTopic(),
              std::make_shared<const RetainMessage>(
                  nowMillis(), lifetimeMs, endpoint->getClientId(), endpoint->getClientIp(),
                  packet.messageId(), packet.getTopic(), packet.getQos(), packet.getPayload(), true,
                  false, packet.isRetry(), packet.getTimestamp(), packet.getPair()));
}

namespace {

// An acknowledgement that ends a delivery to the client (PUBACK, PUBCOMP): its line,
// and the delivery's retransmission stops.
Deferred endDelivery(Context* context, log::LogPattern pattern, PacketPtr packet) {
    return [context, pattern, packet = std::move(packet)] {
        const EndpointPtr& endpoint = packet->endpoint();
        context->getLogger().info(pattern, endpoint->getClientId(), endpoint->getClientIp(),
                                  packet->messageId());
        context->getRetryManager().cancelRetry(
            RetryMessage(endpoint->getClientId(), 0, packet->messageId()));
    };
}

}  // namespace

Deferred MqttProcessor::processPublishAck(std::shared_ptr<PublishAckPacket> packet) {
    return endDelivery(context_, "pub ack  %s %s %d ", std::move(packet));
}

Deferred MqttProcessor::processPublishComp(std::shared_ptr<PublishCompPacket> packet) {
    return endDelivery(context_, "read pub comp  %s %s %d ", std::move(packet));
}

Deferred MqttProcessor::processPublishRec(std::shared_ptr<PublishRecPacket> packet) {
    return [this, packet] {
        const EndpointPtr& endpoint = packet->endpoint();
        const int32_t id = packet->messageId();
        context_->getLogger().info("read pub rec  %s %s %d ", endpoint->getClientId(),
                                   endpoint->getClientIp(), id);
        bool pending = static_cast<bool>(
            context_->getRetryManager().cancelRetry(RetryMessage(endpoint->getClientId(), 0, id)));
        // A PUBREL 0x92 completes nothing: it goes out once and is not retransmitted.
        auto rel = std::make_shared<PublishRelPacket>(
            endpoint, id,
            static_cast<int8_t>(pending ? codec::reason::kSuccess
                                        : codec::reason::kPacketIdNotFound),
            packet->getTimestamp(), pending, packet->getAckPair());
        endpoint->writePublishRel(rel);
    };
}

Deferred MqttProcessor::processPublishRel(std::shared_ptr<PublishRelPacket> packet) {
    return [this, packet] {
        const EndpointPtr& endpoint = packet->endpoint();
        const int32_t id = packet->messageId();
        context_->getLogger().info("read pub rel  %s %s %d ", endpoint->getClientId(),
                                   endpoint->getClientIp(), id);
        bool pending = static_cast<bool>(
            context_->getRetryManager().cancelRetry(RetryMessage(endpoint->getClientId(), 1, id)));
        // The held message decides, so it is never stranded by a refused PUBREC registration.
        auto held = endpoint->removeQos2Message(id);
        uint8_t reason =
            held || pending ? codec::reason::kSuccess : codec::reason::kPacketIdNotFound;
        endpoint->writePublishComp(PublishCompPacket(endpoint, id, static_cast<int8_t>(reason),
                                                     packet->getTimestamp(), packet->getAckPair()));
        if (held)
            sendFromTask(*held, endpoint);
    };
}

}  // namespace halvik
