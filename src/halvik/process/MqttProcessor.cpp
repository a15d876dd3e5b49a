// MqttProcessor: connection and session handling (CONNECT, DISCONNECT, PINGREQ,
// AUTH, the close of a connection, kept sessions and their expiry).
#include "halvik/process/MqttProcessor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

#include "halvik/api/Authenticator.h"
#include "halvik/api/Endpoint.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/codec/ReasonCodes.h"
#include "halvik/config/InitConfig.h"
#include "halvik/log/Logger.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/sched/EventPool.h"
#include "halvik/sched/SerialTasks.h"
#include "halvik/topic/TopicRegistry.h"
#include "halvik/util/Saturating.h"

namespace halvik {

namespace {

// How long the session of this CONNECT outlives its connection. MQTT 3.x: a clean
// session ends with it, any other never expires. MQTT 5: the Session Expiry Interval,
// absent meaning 0, whatever the clean-start flag.
uint32_t sessionExpiryOf(const ConnectPacket& packet) {
    if (packet.version() == codec::MqttVersion::MQTT_5)
        return packet.connectPair() ? static_cast<uint32_t>(packet.connectPair()->sessionExpiry)
                                    : 0;
    return packet.cleanSession() ? 0 : kSessionNeverExpires;
}

}  // namespace

std::string MqttProcessor::toString() const {
    return TextForm("MqttProcessor").field("context", identityText("MqttContext", context_)).str();
}

std::mutex& MqttProcessor::sessionLock(const std::string& clientId) {
    return (*sessionLocks_)[static_cast<uint32_t>(textHash(clientId)) % sessionLocks_->size()];
}

void MqttProcessor::discardSession(const std::string& clientId,
                                   const std::shared_ptr<Qos2Hold>& hold,
                                   const OutboundSessionPtr& outbound) {
    context_->getTopicRegistry().removeAllOf(clientId);
    context_->getRetryManager().cancelAllOf(clientId);
    if (hold)
        hold->clear();
    if (outbound)
        outbound->end();
}

void MqttProcessor::keepSession(const std::string& clientId, std::shared_ptr<Qos2Hold> hold,
                                OutboundSessionPtr outbound, uint32_t expirySeconds) {
    KeptSession kept{std::move(hold), std::move(outbound), ++*keptSessionTokens_, {}};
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
        discardSession(clientId, kept->hold, kept->outbound);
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
        endpoint->writeConnectAck(endpoint->isMqtt5() ? codec::reason::kBadCredentials
                                                      : codec::reason::kBadCredentials311,
                                  packet.getMqttProperties());
        endpoint->close();
        return;
    }
    endpoint->setWillMessage(packet.willMessage());
    endpoint->session().setSessionExpiry(sessionExpiryOf(packet));
    log::Logger& logger = context_->getLogger();
    logger.info("connect success  %s %s  ", clientId, endpoint->getClientIp());

    EndpointPtr previous;
    // This connection carries on the session an earlier connection of the client left:
    // its subscriptions, held QoS 2 messages and the deliveries it is owed.
    bool resumed = false;
    OutboundSessionPtr outbound;
    {
        EndpointRegistry& registry = context_->getChannelRegistry();
        // From here on the older connection's queued packets change nothing. Retiring
        // waits for its running packet task, so it happens before the stripe is taken:
        // nothing waits under the stripe. Should yet another connection have registered
        // meanwhile, that one is retired too.
        std::unique_lock<std::mutex> lock;
        EndpointPtr registered;
        for (EndpointPtr seen = registry.getEndpoint(clientId);;) {
            if (seen && seen != endpoint)
                seen->session().sessionGuard().retire();
            lock = std::unique_lock(sessionLock(clientId));
            registered = registry.getEndpoint(clientId);
            if (!registered || registered == endpoint || registered == seen)
                break;
            lock.unlock();
            seen = registered;
        }
        // The record stays until this endpoint is registered in its place, so that no
        // copy published meanwhile finds neither.
        std::optional<KeptSession> kept = registry.findSession(clientId);
        if (kept && kept->cancelExpiry)
            kept->cancelExpiry();
        // The session's hold stands for the session: a live older connection passes on
        // its own when its session outlives it, a closed one left it in the record.
        std::shared_ptr<Qos2Hold> hold = kept ? kept->hold : nullptr;
        outbound = kept ? kept->outbound : nullptr;
        if (registered && registered != endpoint) {
            if (registered->session().sessionExpiry() > 0) {
                hold = registered->session().qos2Hold();
                outbound = registered->outbound();
            }
        }
        resumed = !packet.cleanSession() && hold != nullptr;
        if (resumed) {
            endpoint->session().setQos2Hold(std::move(hold));
        } else {
            discardSession(clientId, hold, outbound);
            outbound = nullptr;
        }
        if (!outbound)
            outbound = context_->newSession(clientId);
        endpoint->setOutbound(outbound);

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
        codec::PropertiesPtr props =
            endpoint->isMqtt5() ? connackProperties(*endpoint) : packet.getMqttProperties();
        endpoint->writeConnectAck(codec::reason::kSuccess, props, resumed);
        // Behind the CONNACK: a kept session's copies in flight and PUBRELs go out again,
        // in order, then the copies that waited. Attached before the endpoint is
        // registered, so that every copy published from then on (QoS 0 ones too) finds
        // the session carried by this connection.
        outbound->attach(endpoint, resumed);
        previous = context_->getChannelRegistry().registry(endpoint);
    }
    if (previous && previous != endpoint)
        previous->close();
}

codec::PropertiesPtr MqttProcessor::connackProperties(Endpoint& endpoint) const {
    auto ack = codec::MqttProperties::create();
    if (endpoint.session().assignedClientId())
        ack->addString(codec::prop::kAssignedClientIdentifier, endpoint.getClientId());
    // The QoS 2 messages this connection may have held at once.
    if (auto held = endpoint.session().qos2Hold())
        ack->addInt(codec::prop::kReceiveMaximum, static_cast<uint32_t>(held->maxCount()));
    const config::MqttConfig& config = endpoint.getMqttConfig();
    // The decoder bounds the remaining length; the whole packet adds its fixed header.
    if (config.maxMessageSize() > 0) {
        const auto remaining = static_cast<uint32_t>(config.maxMessageSize());
        const uint32_t lengthBytes = remaining < 128       ? 1
                                     : remaining < 16384   ? 2
                                     : remaining < 2097152 ? 3
                                                           : 4;
        ack->addInt(codec::prop::kMaximumPacketSize, 1 + lengthBytes + remaining);
    }
    if (!config.supportWildcardSubscribe())
        ack->addInt(codec::prop::kWildcardSubscriptionAvailable, 0);
    if (!config.supportShareSubscribe())
        ack->addInt(codec::prop::kSharedSubscriptionAvailable, 0);
    // Subscription identifiers are not carried to subscribers.
    ack->addInt(codec::prop::kSubscriptionIdentifierAvailable, 0);
    return ack;
}

Deferred MqttProcessor::processDisconnect(std::shared_ptr<DisconnectPacket> packet) {
    return [this, packet] {
        context_->getLogger().info("read disconnect  %s %s ", packet->clientId(),
                                   packet->clientIp());
        const EndpointPtr& endpoint = packet->endpoint();
        const auto& pair = packet->disconnectPair();
        bool keepWill = pair && pair->reason == codec::reason::kDisconnectWithWill;
        if (!keepWill)
            endpoint->setWillMessage(std::nullopt);
        // The client may change how long its session outlives the connection, but not
        // give one that was to end with the connection a life after it.
        if (pair && pair->sessionExpiryInterval && endpoint->session().sessionExpiry() > 0)
            endpoint->session().setSessionExpiry(
                static_cast<uint32_t>(*pair->sessionExpiryInterval));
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
        std::shared_ptr<Qos2Hold> hold = endpoint->session().qos2Hold();
        OutboundSessionPtr outbound = endpoint->outbound();
        endpoint->session().sessionGuard().retire();
        if (outbound)
            outbound->detach(endpoint);
        // Under the stripe no CONNECT registers meanwhile, so this holds until the end.
        if (registry.getEndpoint(clientId) == endpoint) {
            const bool keep = endpoint->session().sessionExpiry() > 0 && hold;
            // The record goes in before the endpoint comes out, so that no copy published
            // meanwhile finds neither (a lookup prefers the endpoint while both are there).
            if (keep)
                keepSession(clientId, hold, outbound, endpoint->session().sessionExpiry());
            registry.remove(endpoint);
            if (!keep)
                discardSession(clientId, hold, outbound);
        } else {
            // Taken over: the newer connection either carries on this session or started
            // afresh.
            EndpointPtr current = registry.getEndpoint(clientId);
            if (hold && (!current || current->session().qos2Hold() != hold))
                hold->clear();
            if (outbound && (!current || current->outbound() != outbound))
                outbound->end();
        }
        // The held messages and the session's copies name endpoints; this one lets go.
        endpoint->session().setQos2Hold(nullptr);
        endpoint->setOutbound(nullptr);
    }
    if (auto will = endpoint->getWillMessage()) {
        // The will goes out with the will properties of its CONNECT.
        std::optional<PublishPair> pair;
        if (const WillPair* willPair = endpoint->session().willPair())
            pair = PublishPair::fromWill(*willPair);
        auto publish = std::make_shared<PublishPacket>(
            endpoint, 0, will->willTopic, will->willQos, will->willMessage, will->isRetain, false,
            will->willQos >= 1, nowMillis(), std::move(pair));
        processPublish(publish)();
    }
}

}  // namespace halvik
