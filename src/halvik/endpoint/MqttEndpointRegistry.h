#pragma once
// Client identifier to the endpoint of the client's current connection, and to
// the kept session of a client that has none: maps split into shards, each with
// its own reader-writer lock. Lookups on the publish path only read, so publishers
// of one subscriber's messages never wait for each other.

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "halvik/api/EndpointRegistry.h"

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

    // The number of registered clients (a sum over the shards, not one snapshot).
    size_t size() const;
    // The number of kept sessions, counted the same way.
    size_t keptSessions() const;

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, EndpointPtr> map;
        std::unordered_map<std::string, KeptSession> kept;
    };

    Shard& shardOf(const std::string& clientId) const;

    mutable std::array<Shard, kShards> shards_;
};

}  // namespace halvik
