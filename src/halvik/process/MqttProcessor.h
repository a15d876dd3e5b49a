#pragma once
// The node's packet processor: connection, subscription and publish handling
// and the fan-out to subscribers. It keeps no state of its own beyond the
// locks that order a client's CONNECT against the close of its older
// connection and the expiry of its kept session; everything else lives in the
// endpoints and the context's parts.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvik/api/Context.h"
#include "halvik/api/Endpoint.h"
#include "halvik/api/Processor.h"
#include "halvik/api/Session.h"

namespace halvik {

class MqttProcessor final : public Processor {
public:
    explicit MqttProcessor(Context& context) : context_(&context) {}

    Deferred processConnect(std::shared_ptr<ConnectPacket> packet) override;
    Deferred processPublish(std::shared_ptr<PublishPacket> packet) override;
    Deferred processPublishAck(std::shared_ptr<PublishAckPacket> packet) override;
    Deferred processPublishRec(std::shared_ptr<PublishRecPacket> packet) override;
    Deferred processPublishRel(std::shared_ptr<PublishRelPacket> packet) override;
    Deferred processPublishComp(std::shared_ptr<PublishCompPacket> packet) override;
    Deferred processSubscribe(std::shared_ptr<SubscribePacket> packet) override;
    Deferred processUnSubscribe(std::shared_ptr<UnsubscribePacket> packet) override;
    Deferred processPing(std::shared_ptr<PingPacket> packet) override;
    Deferred processDisconnect(std::shared_ptr<DisconnectPacket> packet) override;
    Deferred processAuth(std::shared_ptr<AuthPacket> packet) override;
    Deferred processClose(std::shared_ptr<ClosePacket> packet) override;

    // The close handling of a disposed connection whose CONNECT was accepted.
    Deferred clearEndpoint(const EndpointPtr& endpoint);
    // Delivers one accepted PUBLISH to every matching subscription: each copy goes to
    // its client's outbound session, which sends it or keeps it.
    void sendMessage(const std::shared_ptr<const PublishPacket>& packet);
    // The members of one shared group that can take its copy, and their sessions: lists
    // the fan-out reuses from one group to the next.
    struct ShareGroupLists {
        std::vector<const SubscribeTopic*> candidates;
        std::vector<OutboundSessionPtr> sessions;
    };
    // The copy of the shared group of `shared[first]`: to one member whose client is
    // connected. The group's members are crossed off `shared` (set to null).
    void sendShareMessage(const PublishPacket& packet, std::vector<const SubscribeTopic*>& shared,
                          size_t first, ShareGroupLists& lists, const PublicationPtr& publication);
    // The retained-message update of one received PUBLISH.
    void doRetain(const PublishPacket& packet);

    bool operator==(const MqttProcessor& o) const { return context_ == o.context_; }
    int32_t hashCode() const { return hashFold(0, identityHash(context_)); }
    std::string toString() const;

private:
    void handleConnect(const ConnectPacket& packet);
    void handlePublish(const std::shared_ptr<PublishPacket>& packet);
    void handleSubscribe(const SubscribePacket& packet);
    void handleClose(const ClosePacket& packet);
    void deliverRetained(const EndpointPtr& endpoint, const SubscribeTopic& subscription);
    // MQTT 5 publishers only: the client's own pending flows fill the window.
    bool windowFull(const Endpoint& endpoint) const;
    // The CONNACK properties of an accepted MQTT 5 CONNECT: what the node enforces.
    codec::PropertiesPtr connackProperties(Endpoint& endpoint) const;
    // Discards what connections of this client identifier left behind: subscriptions,
    // pending retransmissions, the hold and the outbound session.
    void discardSession(const std::string& clientId, const std::shared_ptr<Qos2Hold>& hold,
                        const OutboundSessionPtr& outbound);
    // Keeps the session of a client whose connection closed, for the given seconds.
    void keepSession(const std::string& clientId, std::shared_ptr<Qos2Hold> hold,
                     OutboundSessionPtr outbound, uint32_t expirySeconds);
    // The kept session's time is up, unless the record has changed since.
    void expireSession(const std::string& clientId, uint64_t token);
    std::mutex& sessionLock(const std::string& clientId);

    Context* context_;
    // Serialises a client's CONNECT acceptance against its older connection's close cleanup.
    std::shared_ptr<std::array<std::mutex, 64>> sessionLocks_ =
        std::make_shared<std::array<std::mutex, 64>>();
    // Tells this processor's kept-session records apart.
    std::shared_ptr<std::atomic<uint64_t>> keptSessionTokens_ =
        std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace halvik
