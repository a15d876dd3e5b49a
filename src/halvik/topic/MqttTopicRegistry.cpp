/*
 * Stores, replaces and removes subscriptions in a topic tree and keeps a per-client index of the
 * filter text behind each. A change takes the client's shard lock first and holds it while both
 * are updated; the tree's node locks are taken inside it. Searches read the tree alone without a
 * shard lock, so one running beside a client's removal may still return part of its subscriptions.
 */
#include "halvik/topic/MqttTopicRegistry.h"

#include <utility>

namespace halvik {

MqttTopicRegistry::ClientShard& MqttTopicRegistry::shardOf(std::string_view clientId) {
    // An id maps to the same shard each time, so one mutex orders all changes of a client; clients
    // whose hashes differ by a multiple of 64 share it.
    return clients_[std::hash<std::string_view>{}(clientId) % kShards];
}

std::vector<SubscribeTopic> MqttTopicRegistry::searchTopicSubscribe(std::string_view topic) const {
    return subscribeTree_.getObjectsByTopic(topic);
}

bool MqttTopicRegistry::addTopicSubscribe(std::string_view filter,
                                          const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    ClientEntries& entries = shard.clients[subscription.clientId()];
    if (entries.contains(subscription))
        return false;
    subscribeTree_.addObjectTopic(filter, subscription);
    entries.emplace(subscription, std::string(filter));
    return true;
}

bool MqttTopicRegistry::replaceTopicSubscribe(std::string_view filter,
                                              const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    ClientEntries& entries = shard.clients[subscription.clientId()];
    auto it = entries.find(subscription);
    if (it != entries.end()) {
        // In place, under the key it is stored under.
        subscribeTree_.replaceObjectTopic(it->second, subscription);
        // The index keeps its earlier equal key and filter, so the filter passed in goes unused
        // here.
        return false;
    }
    subscribeTree_.addObjectTopic(filter, subscription);
    entries.emplace(subscription, std::string(filter));
    return true;
}

void MqttTopicRegistry::removeTopicSubscribe(std::string_view filter,
                                             const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    auto client = shard.clients.find(subscription.clientId());
    if (client == shard.clients.end())
        return;
    auto it = client->second.find(subscription);
    // Compared as text: a subscription stored under 'a/b' stays when 'a/c' is given.
    if (it == client->second.end() || it->second != filter)
        return;
    subscribeTree_.removeObjectTopic(filter, subscription);
    client->second.erase(it);
    if (client->second.empty())
        shard.clients.erase(client);
}

size_t MqttTopicRegistry::removeAllOf(std::string_view clientId) {
    ClientShard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto client = shard.clients.find(clientId);
    if (client == shard.clients.end())
        return 0;
    // Moved out first, since erasing the client would destroy the filter texts the loop needs.
    const ClientEntries entries = std::move(client->second);
    shard.clients.erase(client);
    for (const auto& [subscription, filter] : entries) {
        subscribeTree_.removeObjectTopic(filter, subscription);
    }
    return entries.size();
}

}  // namespace halvik
