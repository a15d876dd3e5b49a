#pragma once
// Client identifier to the endpoint of the client's current connection, to the kept
// session of a client that has none, and to the client's subscriber handle: maps split
// into shards, each with its own reader-writer lock. A client's handle is made at its
// first request and changed under the shard's exclusive lock in the same step as the
// client's endpoint or kept session, so it never tells another story than the maps.
// The publish path reads only handles, never the maps.
//
// An endpoint's session is read when the endpoint is registered: the processor sets it
// before registering the endpoint and lets go of it only after removing it.

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "halvik/api/EndpointRegistry.h"
#include "halvik/endpoint/MqttSubscriber.h"

namespace halvik {

class MqttEndpointRegistry final : public EndpointRegistry {
public:
    static constexpr size_t kShards = 64;

    MqttEndpointRegistry() = default;

    EndpointPtr getEndpoint(const std::string& clientId) const override;
    EndpointPtr registry(const EndpointPtr& endpoint) override;
    bool remove(const EndpointPtr& endpoint) override;
    std::optional<KeptSession> keepSession(const std::string& clientId,
                                           KeptSession session) override;
    std::optional<KeptSession> takeSession(const std::string& clientId,
                                           std::optional<uint64_t> token = {}) override;
    std::optional<KeptSession> findSession(const std::string& clientId) const override;
    OutboundSessionPtr outboundOf(const std::string& clientId) const override;
    SubscriberPtr subscriber(const std::string& clientId) override;

    // The number of registered clients (a sum over the shards, not one snapshot).
    size_t size() const;
    // The number of kept sessions, counted the same way.
    size_t keptSessions() const;
    // The number of listed subscriber handles, counted the same way.
    size_t subscribers() const;

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, EndpointPtr> map;
        std::unordered_map<std::string, KeptSession> kept;
        // Only for clients in `map` or `kept`.
        std::unordered_map<std::string, std::shared_ptr<MqttSubscriber>> subscribers;
    };

    Shard& shardOf(const std::string& clientId) const;
    // The entries of one of the shards' maps, each shard counted under its lock.
    template <typename Map>
    size_t countAll(Map Shard::*map) const;
    // Sets the client's handle, if it has one, to what the maps now say; retires and
    // unlists it when the client is in neither. Under the shard's exclusive lock.
    static void updateSubscriber(Shard& shard, const std::string& clientId);

    mutable std::array<Shard, kShards> shards_;
};

}  // namespace halvik
