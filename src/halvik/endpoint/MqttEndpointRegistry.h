#pragma once
// Client identifier to the endpoint of the client's current connection: a map
// split into shards, each with its own lock, so that lookups of different
// clients on the publish path rarely meet on one lock.

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "halvik/EndpointRegistry.h"

namespace halvik {

class MqttEndpointRegistry final : public EndpointRegistry {
public:
    static constexpr size_t kShards = 64;

    MqttEndpointRegistry() = default;

    EndpointPtr getEndpoint(const std::string& clientId) const override;
    EndpointPtr registry(const EndpointPtr& endpoint) override;
    bool remove(const EndpointPtr& endpoint) override;

    // The number of registered clients (a sum over the shards, not one snapshot).
    size_t size() const;

private:
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, EndpointPtr> map;
    };

    Shard& shardOf(const std::string& clientId) const;

    mutable std::array<Shard, kShards> shards_;
};

}  // namespace halvik
