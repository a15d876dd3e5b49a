#include "halvik/endpoint/MqttEndpointRegistry.h"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "halvik/api/Endpoint.h"

namespace halvik {

MqttEndpointRegistry::Shard& MqttEndpointRegistry::shardOf(const std::string& clientId) const {
    return shards_[std::hash<std::string>{}(clientId) % kShards];
}

EndpointPtr MqttEndpointRegistry::getEndpoint(const std::string& clientId) const {
    Shard& shard = shardOf(clientId);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(clientId);
    return it == shard.map.end() ? nullptr : it->second;
}

EndpointPtr MqttEndpointRegistry::registry(const EndpointPtr& endpoint) {
    if (!endpoint)
        return nullptr;
    std::string clientId = endpoint->getClientId();
    Shard& shard = shardOf(clientId);
    EndpointPtr replaced;
    std::optional<KeptSession> kept;  // released outside the lock
    {
        std::lock_guard lock(shard.mutex);
        EndpointPtr& slot = shard.map[clientId];
        replaced = std::exchange(slot, endpoint);
        if (auto it = shard.kept.find(clientId); it != shard.kept.end()) {
            kept = std::move(it->second);
            shard.kept.erase(it);
        }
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

std::optional<KeptSession> MqttEndpointRegistry::keepSession(const std::string& clientId,
                                                             KeptSession session) {
    Shard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto [it, added] = shard.kept.try_emplace(clientId, std::move(session));
    if (added)
        return std::nullopt;
    return std::exchange(it->second, std::move(session));
}

std::optional<KeptSession> MqttEndpointRegistry::takeSession(const std::string& clientId,
                                                             std::optional<uint64_t> token) {
    Shard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto it = shard.kept.find(clientId);
    if (it == shard.kept.end() || (token && it->second.token != *token))
        return std::nullopt;
    KeptSession taken = std::move(it->second);
    shard.kept.erase(it);
    return taken;
}

std::optional<KeptSession> MqttEndpointRegistry::findSession(const std::string& clientId) const {
    Shard& shard = shardOf(clientId);
    std::shared_lock lock(shard.mutex);
    auto it = shard.kept.find(clientId);
    if (it == shard.kept.end())
        return std::nullopt;
    return it->second;
}

OutboundSessionPtr MqttEndpointRegistry::outboundOf(const std::string& clientId) const {
    Shard& shard = shardOf(clientId);
    // The endpoint's session is read under the shard's lock: a close that moves the
    // session from the endpoint to a kept record takes the lock exclusively first, so
    // a lookup sees the session in one place or the other, never in neither.
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.map.find(clientId); it != shard.map.end())
        return it->second->outbound();
    if (auto kept = shard.kept.find(clientId); kept != shard.kept.end())
        return kept->second.outbound;
    return nullptr;
}

size_t MqttEndpointRegistry::keptSessions() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += shard.kept.size();
    }
    return n;
}

size_t MqttEndpointRegistry::size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += shard.map.size();
    }
    return n;
}

}  // namespace halvik
