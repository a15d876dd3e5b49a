/*
 * Keeps a topic tree and a sharded per-client index in step. A search reads the tree alone and
 * takes no shard lock. Each change finds the client's shard, locks it and holds the lock while it
 * updates both structures, so changes for one client run one after another.
 */
#include "halvik/topic/MqttTopicRegistry.h"

#include <utility>

namespace halvik {

namespace {

// A subscription to compare stored ones with: points at `s`, owns nothing.
SubscriptionPtr probe(const SubscribeTopic& s) {
    // The aliasing constructor with an empty owner allocates and counts nothing, so the pointer is
    // good only while `s` lives and must never be stored in the tree.
    return SubscriptionPtr(SubscriptionPtr(), &s);
}

}  // namespace

MqttTopicRegistry::ClientShard& MqttTopicRegistry::shardOf(std::string_view clientId) {
    return clients_[std::hash<std::string_view>{}(clientId) % kShards];
}

void MqttTopicRegistry::searchTopicSubscribe(std::string_view topic,
                                             std::vector<SubscriptionPtr>& out) const {
    subscribeTree_.getObjectsByTopic(topic, out);
}

bool MqttTopicRegistry::addTopicSubscribe(std::string_view filter,
                                          const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    ClientEntries& entries = shard.clients[subscription.clientId()];
    // When this returns false the entry already held the subscription, so the lookup above has not
    // left an empty client behind.
    if (entries.contains(subscription))
        return false;
    subscribeTree_.addObjectTopic(filter, std::make_shared<const SubscribeTopic>(subscription));
    entries.emplace(subscription, std::string(filter));
    return true;
}

bool MqttTopicRegistry::replaceTopicSubscribe(std::string_view filter,
                                              const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    ClientEntries& client = shard.clients[subscription.clientId()];
    auto it = client.find(subscription);
    if (it != client.end()) {
        // In place, under the key it is stored under.
        subscribeTree_.replaceObjectTopic(it->second,
                                          std::make_shared<const SubscribeTopic>(subscription));
        // The index keeps the new QoS and handle too.
        auto node = client.extract(it);
        // Map keys are const in place, so the node is taken out to overwrite its key. The new key
        // equals the old one, so the insertion meets no duplicate, and the stored filter stays.
        node.key() = subscription;
        client.insert(std::move(node));
        return false;
    }
    subscribeTree_.addObjectTopic(filter, std::make_shared<const SubscribeTopic>(subscription));
    client.emplace(subscription, std::string(filter));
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
    // A subscription stored under another filter stays in both the index and the tree.
    if (it == client->second.end() || it->second != filter)
        return;
    subscribeTree_.removeObjectTopic(filter, probe(subscription));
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
    // Moved out before the erase because the loop's probes point at these keys; the lock is held
    // until the tree is done too.
    const ClientEntries entries = std::move(client->second);
    shard.clients.erase(client);
    for (const auto& [subscription, filter] : entries) {
        subscribeTree_.removeObjectTopic(filter, probe(subscription));
    }
    return entries.size();
}

}  // namespace halvik
