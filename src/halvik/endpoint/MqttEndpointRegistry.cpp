/*
 * Keeps track of where each client's messages go: to its live endpoint, to a session kept while it
 * is away, or nowhere. Each change edits a shard's maps and then calls updateSubscriber under the
 * same exclusive lock, so handles already given out follow along. Lookups take the lock shared.
 * Records that a change displaces are returned to the caller or released after the lock, so their
 * destructors do not run inside it.
 */
#include "halvik/endpoint/MqttEndpointRegistry.h"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "halvik/api/Endpoint.h"

namespace halvik {

MqttEndpointRegistry::Shard& MqttEndpointRegistry::shardOf(const std::string& clientId) const {
    // The choice depends on the identifier alone, so a client's endpoint, kept session and handle
    // share a shard, and one lock covers them all.
    return shards_[std::hash<std::string>{}(clientId) % kShards];
}

void MqttEndpointRegistry::updateSubscriber(Shard& shard, const std::string& clientId) {
    auto it = shard.subscribers.find(clientId);
    if (it == shard.subscribers.end())
        return;
    // What the handle lets go of here is still held by the caller's records, which are
    // released outside the shard's lock.
    if (auto ep = shard.map.find(clientId); ep != shard.map.end()) {
        // A registered endpoint comes before a kept record, the same order as in outboundOf. A
        // session kept while the endpoint is still registered takes over once the endpoint is
        // removed.
        it->second->route(ep->second, ep->second->outbound());
    } else if (auto kept = shard.kept.find(clientId); kept != shard.kept.end()) {
        it->second->route(nullptr, kept->second.outbound);
    } else {
        // Others may still hold the handle after it is unlisted. Retiring it tells them so, and a
        // client that returns gets a new handle.
        it->second->retire();
        shard.subscribers.erase(it);
    }
}

SubscriberPtr MqttEndpointRegistry::subscriber(const std::string& clientId) {
    Shard& shard = shardOf(clientId);
    {
        std::shared_lock lock(shard.mutex);
        if (auto it = shard.subscribers.find(clientId); it != shard.subscribers.end())
            return it->second;
    }
    // The handle is built between the two locks, so another thread may list one or remove the
    // client meanwhile. Both are checked again below.
    auto made = std::make_shared<MqttSubscriber>(clientId);
    std::lock_guard lock(shard.mutex);
    // An unknown client gets a handle that is already retired and not listed, so requests for such
    // identifiers do not fill the map.
    if (!shard.map.contains(clientId) && !shard.kept.contains(clientId)) {
        made->retire();
        return made;
    }
    // If another thread was faster, its handle stays and is returned. A new one is filled at once,
    // and the iterator stays valid because the client was just found in one of the maps.
    auto [it, added] = shard.subscribers.try_emplace(clientId, std::move(made));
    if (added)
        updateSubscriber(shard, clientId);
    return it->second;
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
        // For a new client the slot was just created as null, so the caller gets null back;
        // otherwise it gets the endpoint that was pushed out.
        replaced = std::exchange(slot, endpoint);
        // Registering discards a kept session, so a caller that wants to resume it must call
        // takeSession first.
        if (auto it = shard.kept.find(clientId); it != shard.kept.end()) {
            kept = std::move(it->second);
            shard.kept.erase(it);
        }
        updateSubscriber(shard, clientId);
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
        // The object is compared, not just the identifier. If B has replaced A for a client, a
        // late remove of A returns false and leaves B registered.
        if (it == shard.map.end() || it->second != endpoint)
            return false;
        removed = std::move(it->second);
        shard.map.erase(it);
        updateSubscriber(shard, clientId);
    }
    return true;
}

std::optional<KeptSession> MqttEndpointRegistry::keepSession(const std::string& clientId,
                                                             KeptSession session) {
    Shard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto [it, added] = shard.kept.try_emplace(clientId, std::move(session));
    std::optional<KeptSession> replaced;
    // try_emplace leaves its argument untouched when the key exists, so the session is still whole
    // here and can be moved in.
    if (!added)
        replaced = std::exchange(it->second, std::move(session));
    updateSubscriber(shard, clientId);
    return replaced;
}

std::optional<KeptSession> MqttEndpointRegistry::takeSession(const std::string& clientId,
                                                             std::optional<uint64_t> token) {
    Shard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto it = shard.kept.find(clientId);
    // A token limits the call to one particular record: a caller with token 4 gets nothing when
    // the record has token 5, and that record stays. Without a token, whichever record is there is
    // taken.
    if (it == shard.kept.end() || (token && it->second.token != *token))
        return std::nullopt;
    KeptSession taken = std::move(it->second);
    shard.kept.erase(it);
    updateSubscriber(shard, clientId);
    return taken;
}

std::optional<KeptSession> MqttEndpointRegistry::findSession(const std::string& clientId) const {
    Shard& shard = shardOf(clientId);
    std::shared_lock lock(shard.mutex);
    auto it = shard.kept.find(clientId);
    if (it == shard.kept.end())
        return std::nullopt;
    // This is a copy; the record stays kept, unlike with takeSession.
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

// The member pointer selects the map to count. One shard is locked at a time, so a count does not
// hold up the whole registry.
template <typename Map>
size_t MqttEndpointRegistry::countAll(Map Shard::*map) const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock lock(shard.mutex);
        n += (shard.*map).size();
    }
    return n;
}

size_t MqttEndpointRegistry::keptSessions() const {
    return countAll(&Shard::kept);
}

size_t MqttEndpointRegistry::subscribers() const {
    return countAll(&Shard::subscribers);
}

size_t MqttEndpointRegistry::size() const {
    return countAll(&Shard::map);
}

}  // namespace halvik
