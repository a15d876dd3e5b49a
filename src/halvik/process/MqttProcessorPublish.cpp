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
    // A closed connection's messages (its will among them) are delivered, with nothing
    // to answer. A taken-over connection's never get here: the dispatcher drops them.
    if (endpoint->isClosed()) {
        doRetain(*packet);
        sendMessage(packet);
        return;
    }
    const bool full = windowFull(*endpoint);
    const int32_t id = packet->messageId();
    if (packet->getQos() == 1) {
        if (full) {
            endpoint->writePublishAck(id, codec::reason::kQuotaExceeded,
                                      replyProperties(endpoint->isMqtt5()));
            return;
        }
        doRetain(*packet);
        endpoint->writePublishAck(id, codec::reason::kSuccess,
                                  replyProperties(endpoint->isMqtt5()));
        sendMessage(packet);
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
        // MQTT 3.x clients get the PUBREC resent on a timer; MQTT 5 ones resend the
        // PUBLISH themselves when they resume.
        const bool retryRec = !endpoint->isMqtt5();
        if (held == Qos2Hold::Result::InUse) {
            // A resend of a message held already: it stays as it is, and is delivered
            // once, on its PUBREL.
            endpoint->writePublishRec(std::make_shared<PublishRecPacket>(
                endpoint, id, static_cast<int8_t>(codec::reason::kSuccess), nowMillis(), retryRec,
                ackPair));
            return;
        }
        if (full) {
            endpoint->removeQos2Message(id);  // refused after all
            endpoint->writePublishRec(std::make_shared<PublishRecPacket>(
                endpoint, id, static_cast<int8_t>(codec::reason::kQuotaExceeded), nowMillis(),
                false, ackPair));
            return;
        }
        doRetain(*packet);
        endpoint->writePublishRec(std::make_shared<PublishRecPacket>(
            endpoint, id, static_cast<int8_t>(codec::reason::kSuccess), nowMillis(), retryRec,
            ackPair));
    } else {
        doRetain(*packet);
        sendMessage(packet);
    }
}

bool MqttProcessor::windowFull(const Endpoint& endpoint) const {
    // A 3.x publisher cannot be told that the window is full: its message is taken.
    if (!endpoint.isMqtt5())
        return false;
    // The window is the publisher's own: other clients' pending flows never refuse it.
    if (context_->getRetryManager().checkOverLimit(endpoint.getClientId()))
        return true;
    const auto& system = context_->getMqttConfig().system();
    const int32_t window = system ? system->unConfirmFlightWindowSize() : 0;
    OutboundSessionPtr outbound = endpoint.outbound();
    return window <= 0 || (outbound && outbound->inFlight() >= static_cast<size_t>(window));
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

// An acknowledgement of a delivery to the client (PUBACK, PUBREC, PUBCOMP): its line,
// then the client's outbound session decides what it ends or advances.
Deferred acknowledge(Context* context, log::LogPattern pattern, DeliveryAck kind, PacketPtr packet,
                     uint8_t reason) {
    return [context, pattern, kind, packet = std::move(packet), reason] {
        const EndpointPtr& endpoint = packet->endpoint();
        const int32_t id = packet->messageId();
        // The names are copies: made only for a line that is written.
        if (log::Logger& logger = context->getLogger(); logger.enabled(log::Level::Info))
            logger.info(pattern, endpoint->getClientId(), endpoint->getClientIp(), id);
        if (OutboundSessionPtr outbound = endpoint->outbound()) {
            outbound->acknowledge(kind, id, reason, endpoint);
        } else if (kind == DeliveryAck::PubRec) {
            // Nothing can be pending: the PUBREL says so, once.
            endpoint->writePublishRel(std::make_shared<PublishRelPacket>(
                endpoint, id, static_cast<int8_t>(codec::reason::kPacketIdNotFound), nowMillis(),
                false, std::nullopt));
        }
    };
}

}  // namespace

Deferred MqttProcessor::processPublishAck(std::shared_ptr<PublishAckPacket> packet) {
    const auto reason = static_cast<uint8_t>(packet->reason());
    return acknowledge(context_, "pub ack  %s %s %d ", DeliveryAck::PubAck, std::move(packet),
                       reason);
}

Deferred MqttProcessor::processPublishComp(std::shared_ptr<PublishCompPacket> packet) {
    const auto reason = static_cast<uint8_t>(packet->reason());
    return acknowledge(context_, "read pub comp  %s %s %d ", DeliveryAck::PubComp,
                       std::move(packet), reason);
}

Deferred MqttProcessor::processPublishRec(std::shared_ptr<PublishRecPacket> packet) {
    const auto reason = static_cast<uint8_t>(packet->getReason());
    return acknowledge(context_, "read pub rec  %s %s %d ", DeliveryAck::PubRec, std::move(packet),
                       reason);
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
            sendMessage(held);
    };
}

}  // namespace halvik
