#include "halvik/endpoint/MqttEndpointRegistry.h"

#include <functional>

#include "halvik/Endpoint.h"

namespace halvik {

MqttEndpointRegistry::Shard& MqttEndpointRegistry::shardOf(const std::string& clientId) const {
    return shards_[std::hash<std::string>{}(clientId) % kShards];
}

EndpointPtr MqttEndpointRegistry::getEndpoint(const std::string& clientId) const {
    Shard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(clientId);
    return it == shard.map.end() ? nullptr : it->second;
}

EndpointPtr MqttEndpointRegistry::registry(const EndpointPtr& endpoint) {
    if (!endpoint)
        return nullptr;
    std::string clientId = endpoint->getClientId();
    Shard& shard = shardOf(clientId);
    EndpointPtr replaced;
    {
        std::lock_guard lock(shard.mutex);
        EndpointPtr& slot = shard.map[clientId];
        replaced = std::exchange(slot, endpoint);
    }
    return replaced;
}

bool MqttEndpointRegistry::remove(const EndpointPtr& endpoint) {
    if (!endpoint)
        return false;
    std::string clientId = endpoint->getClientId();
    Shard& shard = shardOf(clientId);
    EndpointPtr removed;  // released outside the lock
    {
        std::lock_guard lock(shard.mutex);
        auto it = shard.map.find(clientId);
        if (it == shard.map.end() || it->second != endpoint)
            return false;
        removed = std::move(it->second);
        shard.map.erase(it);
    }
    return true;
}

size_t MqttEndpointRegistry::size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.map.size();
    }
    return n;
}

}  // namespace halvik
