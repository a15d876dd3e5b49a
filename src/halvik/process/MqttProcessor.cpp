#include "halvik/process/MqttProcessor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "halvik/api/Authenticator.h"
#include "halvik/api/Endpoint.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/codec/PublishFrames.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/config/InitConfig.h"
#include "halvik/loadbalance/LoadBalancer.h"
#include "halvik/log/Logger.h"
#include "halvik/packet/msg/RetainMessage.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/sched/EventPool.h"
#include "halvik/sched/SerialTasks.h"
#include "halvik/topic/MqttTopicRegistry.h"
#include "halvik/topic/RetainStore.h"
#include "halvik/util/Saturating.h"

namespace halvik {

namespace {

constexpr uint8_t kAccepted = 0x00;
constexpr uint8_t kBadCredentials311 = 4;
constexpr uint8_t kBadCredentials5 = 0x86;
constexpr uint8_t kTopicFilterInvalid = 0x8F;
constexpr uint8_t kPacketIdInUse = 0x91;
constexpr uint8_t kPacketIdNotFound = 0x92;
constexpr uint8_t kProtocolError = 0x82;
constexpr uint8_t kQuotaExceeded = 0x97;
constexpr uint8_t kSharedNotSupported = 0x9E;
constexpr uint8_t kWildcardNotSupported = 0xA2;
constexpr int8_t kDisconnectWithWill = 0x04;
constexpr std::string_view kSharePrefix = "$share/";

// How long the session of this CONNECT outlives its connection. MQTT 3.x: a clean
// session ends with it, any other never expires. MQTT 5: the Session Expiry Interval,
// absent meaning 0, whatever the clean-start flag.
uint32_t sessionExpiryOf(const ConnectPacket& packet) {
    if (packet.version() == codec::MqttVersion::MQTT_5)
        return packet.connectPair() ? static_cast<uint32_t>(packet.connectPair()->sessionExpiry)
                                    : 0;
    return packet.cleanSession() ? 0 : kSessionNeverExpires;
}

std::string qosText(int32_t qos) {
    return "qos" + std::to_string(qos);
}

// The filter part of a shared subscription's stored text "group/filter".
std::string_view sharedFilterPart(std::string_view stored) {
    auto slash = stored.find('/');
    return slash == std::string_view::npos ? std::string_view{} : stored.substr(slash + 1);
}

// The key a subscription is indexed under: a shared one under its filter part.
std::string indexKey(const SubscribeTopic& s) {
    return s.share() ? std::string(sharedFilterPart(s.topic())) : s.topic();
}

}  // namespace

std::string MqttProcessor::toString() const {
    return TextForm("MqttProcessor").field("context", identityText("MqttContext", context_)).str();
}

std::mutex& MqttProcessor::sessionLock(const std::string& clientId) {
    return (*sessionLocks_)[static_cast<uint32_t>(textHash(clientId)) % sessionLocks_->size()];
}

void MqttProcessor::discardSession(const std::string& clientId,
                                   const std::shared_ptr<Qos2Hold>& hold) {
    context_->getTopicRegistry().removeAllOf(clientId);
    context_->getRetryManager().cancelAllOf(clientId);
    if (hold)
        hold->clear();
}

void MqttProcessor::keepSession(const std::string& clientId, std::shared_ptr<Qos2Hold> hold,
                                uint32_t expirySeconds) {
    KeptSession kept{std::move(hold), ++*keptSessionTokens_, {}};
    if (expirySeconds != kSessionNeverExpires) {
        // The pending wait owns the timer; the record only cancels it, on the timer's strand.
        auto timer = std::make_shared<boost::asio::steady_timer>(
            boost::asio::make_strand(context_->getScheduler().executor()),
            std::chrono::seconds(expirySeconds));
        timer->async_wait(
            [this, timer, clientId, token = kept.token](boost::system::error_code ec) {
                if (!ec)
                    expireSession(clientId, token);
            });
        kept.cancelExpiry = [weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
            if (auto t = weak.lock())
                boost::asio::post(t->get_executor(), [t] { t->cancel(); });
        };
    }
    if (auto replaced = context_->getChannelRegistry().keepSession(clientId, std::move(kept)))
        if (replaced->cancelExpiry)
            replaced->cancelExpiry();
}

void MqttProcessor::expireSession(const std::string& clientId, uint64_t token) {
    std::lock_guard lock(sessionLock(clientId));
    // A later connection, or a later close, has replaced the record this timer was for.
    if (auto kept = context_->getChannelRegistry().takeSession(clientId, token))
        discardSession(clientId, kept->hold);
}

// ---- connection handling ----------------------------------------------------

Deferred MqttProcessor::processConnect(std::shared_ptr<ConnectPacket> packet) {
    return [this, packet] { handleConnect(*packet); };
}

void MqttProcessor::handleConnect(const ConnectPacket& packet) {
    const EndpointPtr& endpoint = packet.endpoint();
    if (endpoint->connected()) {
        // A connection gets one CONNECT; a second one is a protocol violation.
        endpoint->close();
        return;
    }
    const std::string clientId = endpoint->getClientId();
    const auto& detail = packet.connectUserDetail();
    std::optional<std::string> username = detail ? detail->username : std::nullopt;
    SharedBytes password = detail ? detail->password : nullptr;
    if (!context_->getAuthenticator().auth(clientId, username, password)) {
        endpoint->writeConnectAck(endpoint->isMqtt5() ? kBadCredentials5 : kBadCredentials311,
                                  packet.getMqttProperties());
        endpoint->close();
        return;
    }
    endpoint->setWillMessage(packet.willMessage());
    endpoint->setSessionExpiry(sessionExpiryOf(packet));
    log::Logger& logger = context_->getLogger();
    logger.info("connect success  %s %s  ", clientId, endpoint->getClientIp());

    EndpointPtr previous;
    // This connection carries on the session an earlier connection of the client left:
    // its subscriptions, pending retransmissions and held QoS 2 messages.
    bool resumed = false;
    {
        std::lock_guard lock(sessionLock(clientId));
        EndpointRegistry& registry = context_->getChannelRegistry();
        EndpointPtr registered = registry.getEndpoint(clientId);
        std::optional<KeptSession> kept = registry.takeSession(clientId);
        if (kept && kept->cancelExpiry)
            kept->cancelExpiry();
        // The session's hold stands for the session: a live older connection passes on
        // its own when its session outlives it, a closed one left it in the record.
        std::shared_ptr<Qos2Hold> hold = kept ? kept->hold : nullptr;
        if (registered && registered != endpoint) {
            // From here on the older connection's queued packets change nothing.
            registered->sessionGuard().retire();
            if (registered->sessionExpiry() > 0)
                hold = registered->qos2Hold();
        }
        resumed = !packet.cleanSession() && hold != nullptr;
        if (resumed) {
            endpoint->setQos2Hold(std::move(hold));
        } else {
            discardSession(clientId, hold);
        }

        endpoint->setClosed(false);
        endpoint->setConnected(true);
        std::weak_ptr<Endpoint> weak = endpoint;
        // The close handling queues behind the packets the connection already sent,
        // so a DISCONNECT that arrived just before the socket closed still discards
        // the will.
        endpoint->onClose([this, weak] {
            if (auto ep = weak.lock())
                ep->packetTasks().post([this, ep] { clearEndpoint(ep)(); });
        });
        // The standards allow one and a half keep-alive periods of silence.
        int64_t idleMs = saturatingMul(packet.keepalive(), 1500);
        endpoint->readIdle(idleMs, [weak] {
            if (auto ep = weak.lock()) {
                ep->setCloseCode(3);
                ep->close();
            }
        });
        // The CONNACK is queued before the endpoint is registered, so that no copy
        // published meanwhile can reach the client ahead of it.
        codec::PropertiesPtr props = packet.getMqttProperties();
        if (endpoint->isMqtt5()) {
            auto ack = codec::MqttProperties::create();
            if (endpoint->assignedClientId())
                ack->addString(codec::prop::kAssignedClientIdentifier, clientId);
            // The QoS 2 messages this connection may have held at once.
            if (auto held = endpoint->qos2Hold())
                ack->addInt(codec::prop::kReceiveMaximum, static_cast<uint32_t>(held->maxCount()));
            props = ack;
        }
        endpoint->writeConnectAck(kAccepted, props, resumed);
        previous = context_->getChannelRegistry().registry(endpoint);
    }
    if (previous && previous != endpoint)
        previous->close();
    // A kept session's pending deliveries and PUBRELs go out again at once, in order.
    if (resumed)
        context_->getRetryManager().resendAllOf(clientId);
}

Deferred MqttProcessor::processDisconnect(std::shared_ptr<DisconnectPacket> packet) {
    return [this, packet] {
        context_->getLogger().info("read disconnect  %s %s ", packet->clientId(),
                                   packet->clientIp());
        const EndpointPtr& endpoint = packet->endpoint();
        const auto& pair = packet->disconnectPair();
        bool keepWill = pair && pair->reason == kDisconnectWithWill;
        if (!keepWill)
            endpoint->setWillMessage(std::nullopt);
        // The client may change how long its session outlives the connection, but not
        // give one that was to end with the connection a life after it.
        if (pair && pair->sessionExpiryInterval && endpoint->sessionExpiry() > 0)
            endpoint->setSessionExpiry(static_cast<uint32_t>(*pair->sessionExpiryInterval));
        endpoint->close();
    };
}

Deferred MqttProcessor::processPing(std::shared_ptr<PingPacket> packet) {
    return [this, packet] {
        context_->getLogger().info("read ping  %s %s  ", packet->clientId(), packet->clientIp());
        packet->endpoint()->writePong();
    };
}

Deferred MqttProcessor::processAuth(std::shared_ptr<AuthPacket>) {
    return [] {};
}

Deferred MqttProcessor::clearEndpoint(const EndpointPtr& endpoint) {
    auto close = std::make_shared<ClosePacket>(endpoint, endpoint->getCloseCode(), nowMillis());
    return processClose(close);
}

Deferred MqttProcessor::processClose(std::shared_ptr<ClosePacket> packet) {
    return [this, packet] { handleClose(*packet); };
}

void MqttProcessor::handleClose(const ClosePacket& packet) {
    const EndpointPtr& endpoint = packet.endpoint();
    const std::string clientId = endpoint->getClientId();
    context_->getLogger().info("close  %s %s  ", clientId, endpoint->getClientIp());
    endpoint->setClosed(true);
    {
        std::lock_guard lock(sessionLock(clientId));
        EndpointRegistry& registry = context_->getChannelRegistry();
        std::shared_ptr<Qos2Hold> hold = endpoint->qos2Hold();
        endpoint->sessionGuard().retire();
        if (registry.remove(endpoint)) {
            if (endpoint->sessionExpiry() > 0 && hold)
                keepSession(clientId, hold, endpoint->sessionExpiry());
            else
                discardSession(clientId, hold);
        } else if (hold) {
            // Taken over: the newer connection either carries on this hold or started afresh.
            EndpointPtr current = registry.getEndpoint(clientId);
            if (!current || current->qos2Hold() != hold)
                hold->clear();
        }
        // The held messages name this endpoint; it holds none of them any more.
        endpoint->setQos2Hold(nullptr);
    }
    if (auto will = endpoint->getWillMessage()) {
        // The will goes out with the will properties of its CONNECT.
        std::optional<PublishPair> pair;
        if (auto willPair = endpoint->getWillPair())
            pair = PublishPair::fromWill(*willPair);
        auto publish = std::make_shared<PublishPacket>(
            endpoint, 0, will->willTopic, will->willQos, will->willMessage, will->isRetain, false,
            will->willQos >= 1, nowMillis(), std::move(pair));
        processPublish(publish)();
    }
}

// ---- subscription handling --------------------------------------------------

Deferred MqttProcessor::processSubscribe(std::shared_ptr<SubscribePacket> packet) {
    return [this, packet] { handleSubscribe(*packet); };
}

void MqttProcessor::handleSubscribe(const SubscribePacket& packet) {
    const EndpointPtr& endpoint = packet.endpoint();
    const auto& config = endpoint->getMqttConfig();
    log::Logger& logger = context_->getLogger();
    std::vector<int32_t> codes;
    codes.reserve(packet.subscribeTopics().size());
    for (const SubscribeTopic& sub : packet.subscribeTopics()) {
        logger.info("read sub  %s %s %s %s %d", endpoint->getClientId(), endpoint->getClientIp(),
                    sub.topic(), qosText(sub.qos()), packet.messageId());
        const std::string& topic = sub.topic();
        const bool valid =
            sub.share() ? codec::validSharedFilter(topic) : codec::validTopicFilter(topic);
        if (sub.share() && !config.supportShareSubscribe()) {
            codes.push_back(kSharedNotSupported);
        } else if (sub.isWildcard() && !config.supportWildcardSubscribe()) {
            codes.push_back(kWildcardNotSupported);
        } else if (!valid) {
            codes.push_back(kTopicFilterInvalid);
        } else {
            // A repeated filter replaces the QoS and gets its retained messages again.
            context_->getTopicRegistry().replaceTopicSubscribe(indexKey(sub), sub);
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
    RetainStore& store = context_->getRetainStore();
    const int64_t now = nowMillis();
    for (const auto& retained : store.get(sub.topic())) {
        if (retained->isExpired(now)) {
            store.del(retained->getTopic(), retained);
            continue;
        }
        int32_t qos = std::min(retained->qos(), sub.qos());
        int32_t id = endpoint->generateMessageId();
        if (id == 0)
            qos = 0;
        auto publish = std::make_shared<PublishPacket>(endpoint, id, retained->getTopic(), qos,
                                                       retained->payload(), true, false, qos >= 1,
                                                       retained->timestamp(), retained->pair());
        endpoint->writeMessage(publish);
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
                        shared ? std::string(kSharePrefix) + filter : filter);
            SubscribeTopic key(clientId, filter, 0, shared);
            context_->getTopicRegistry().removeTopicSubscribe(indexKey(key), key);
            endpoint->removeSubscribeTopic(key);
            codes.push_back(kAccepted);
        }
        endpoint->writeUnsubAck(packet->messageId(), codes, packet->getMqttProperties());
    };
}

// ---- publish handling -------------------------------------------------------

Deferred MqttProcessor::processPublish(std::shared_ptr<PublishPacket> packet) {
    return [this, packet] { handlePublish(packet); };
}

void MqttProcessor::handlePublish(const std::shared_ptr<PublishPacket>& packet) {
    const EndpointPtr& endpoint = packet->endpoint();
    // The decoder refuses such names already; nothing with one is retained or delivered.
    if (codec::checkTopicName(packet->getTopic()) != codec::TopicNameCheck::Ok) {
        endpoint->closeWithReason(kProtocolError);
        return;
    }
    log::Logger& logger = context_->getLogger();
    if (logger.enabled(log::Level::Info)) {
        logger.info("read pub  %s %s %s %d %s ", endpoint->getClientId(), endpoint->getClientIp(),
                    qosText(packet->getQos()), packet->messageId(), hexText(packet->getPayload()));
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
            endpoint->writePublishAck(id, kQuotaExceeded, replyProperties(endpoint->isMqtt5()));
            return;
        }
        doRetain(*packet);
        endpoint->writePublishAck(id, kAccepted, replyProperties(endpoint->isMqtt5()));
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
                endpoint, id, static_cast<int8_t>(kQuotaExceeded), nowMillis(), false, ackPair));
            return;
        }
        doRetain(*packet);
        uint8_t reason = held == Qos2Hold::Result::Held ? kAccepted : kPacketIdInUse;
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

Deferred MqttProcessor::processPublishAck(std::shared_ptr<PublishAckPacket> packet) {
    return [this, packet] {
        const EndpointPtr& endpoint = packet->endpoint();
        context_->getLogger().info("pub ack  %s %s %d ", endpoint->getClientId(),
                                   endpoint->getClientIp(), packet->messageId());
        context_->getRetryManager().cancelRetry(
            RetryMessage(endpoint->getClientId(), 0, packet->messageId()));
    };
}

Deferred MqttProcessor::processPublishComp(std::shared_ptr<PublishCompPacket> packet) {
    return [this, packet] {
        const EndpointPtr& endpoint = packet->endpoint();
        context_->getLogger().info("read pub comp  %s %s %d ", endpoint->getClientId(),
                                   endpoint->getClientIp(), packet->messageId());
        context_->getRetryManager().cancelRetry(
            RetryMessage(endpoint->getClientId(), 0, packet->messageId()));
    };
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
            endpoint, id, static_cast<int8_t>(pending ? kAccepted : kPacketIdNotFound),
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
        uint8_t reason = held || pending ? kAccepted : kPacketIdNotFound;
        endpoint->writePublishComp(PublishCompPacket(endpoint, id, static_cast<int8_t>(reason),
                                                     packet->getTimestamp(), packet->getAckPair()));
        if (held)
            sendFromTask(*held, endpoint);
    };
}

// ---- fan-out ----------------------------------------------------------------

void MqttProcessor::sendMessage(const PublishPacket& packet) {
    fanOut(packet, nullptr);
}

namespace {

void runHeld(HeldWakes& held) {
    HeldWakes due;
    due.swap(held);
    for (auto& wake : due)
        wake();
}

}  // namespace

void MqttProcessor::sendFromTask(const PublishPacket& packet, const EndpointPtr& publisher) {
    HeldWakes* held = publisher->heldWakes();
    // Nothing else of the publisher waits: this fan-out, and any held back before, wake now.
    if (!held || publisher->packetTasks().pending() <= 1) {
        if (held)
            runHeld(*held);
        fanOut(packet, nullptr);
        return;
    }
    const bool wasEmpty = held->empty();
    fanOut(packet, held);
    // One task behind those that wait runs the held wake-ups; it is posted when the
    // first of them is held, and every later one joins it.
    if (wasEmpty && !held->empty())
        publisher->packetTasks().post([publisher] { runHeld(*publisher->heldWakes()); });
}

void MqttProcessor::fanOut(const PublishPacket& packet, HeldWakes* held) {
    auto subscriptions = context_->getTopicRegistry().searchTopicSubscribe(packet.getTopic());
    if (subscriptions.empty())
        return;
    EndpointRegistry& registry = context_->getChannelRegistry();
    // Each distinct frame of this publication is encoded once for all its copies.
    codec::PublishFrames frames;
    // Shared groups by stored text, in the order first met.
    std::vector<std::pair<std::string, std::vector<SubscribeTopic>>> groups;
    for (const SubscribeTopic& sub : subscriptions) {
        if (sub.share()) {
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == sub.topic(); });
            if (it == groups.end()) {
                groups.push_back({sub.topic(), {}});
                it = std::prev(groups.end());
            }
            it->second.push_back(sub);
            continue;
        }
        if (EndpointPtr endpoint = registry.getEndpoint(sub.clientId()))
            deliver(endpoint, packet, std::min(packet.getQos(), sub.qos()), frames, held);
    }
    for (const auto& group : groups)
        sendShareMessage(packet, group.second, frames, held);
}

void MqttProcessor::sendShareMessage(const PublishPacket& packet,
                                     const std::vector<SubscribeTopic>& group,
                                     codec::PublishFrames& frames, HeldWakes* held) {
    EndpointRegistry& registry = context_->getChannelRegistry();
    // Only members whose client is connected can take the group's copy.
    std::vector<SubscribeTopic> candidates;
    std::vector<EndpointPtr> endpoints;
    for (const SubscribeTopic& member : group) {
        EndpointPtr endpoint = registry.getEndpoint(member.clientId());
        if (endpoint && !endpoint->isClosed()) {
            candidates.push_back(member);
            endpoints.push_back(std::move(endpoint));
        }
    }
    if (candidates.empty())
        return;
    SubscribeTopic chosen =
        context_->getLoadBalancer().select(candidates, packet.endpoint()->getClientId());
    auto index = static_cast<size_t>(std::find(candidates.begin(), candidates.end(), chosen) -
                                     candidates.begin());
    if (index >= candidates.size())
        return;
    deliver(endpoints[index], packet, std::min(packet.getQos(), candidates[index].qos()), frames,
            held);
}

void MqttProcessor::deliver(const EndpointPtr& endpoint, const PublishPacket& packet, int32_t qos,
                            codec::PublishFrames& frames, HeldWakes* held) {
    int32_t id = endpoint->generateMessageId();
    // Every identifier of this subscriber is in flight: the copy goes out at QoS 0.
    if (id == 0)
        qos = 0;
    // The copy keeps the publication's arrival time, from which its expiry counts.
    auto copy = std::make_shared<PublishPacket>(endpoint, id, packet.getTopic(), qos,
                                                packet.getPayload(), false, false, qos >= 1,
                                                packet.getTimestamp(), packet.getPair());
    endpoint->writeCopy(copy, frames, held);
}

}  // namespace halvik
