#include "halvik/topic/MqttTopicRegistry.h"

#include <utility>

namespace halvik {

MqttTopicRegistry::ClientShard& MqttTopicRegistry::shardOf(std::string_view clientId) {
    return clients_[std::hash<std::string_view>{}(clientId) % kShards];
}

std::vector<SubscribeTopic> MqttTopicRegistry::searchTopicSubscribe(std::string_view topic) const {
    return subscribeTree_.getObjectsByTopic(topic);
}

bool MqttTopicRegistry::addTopicSubscribe(std::string_view filter,
                                          const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    if (!subscribeTree_.addObjectTopic(filter, subscription))
        return false;
    shard.entries[subscription.clientId()].insert(Entry{std::string(filter), subscription});
    return true;
}

bool MqttTopicRegistry::replaceTopicSubscribe(std::string_view filter,
                                              const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    if (!subscribeTree_.replaceObjectTopic(filter, subscription))
        return false;
    shard.entries[subscription.clientId()].insert(Entry{std::string(filter), subscription});
    return true;
}

void MqttTopicRegistry::removeTopicSubscribe(std::string_view filter,
                                             const SubscribeTopic& subscription) {
    ClientShard& shard = shardOf(subscription.clientId());
    std::lock_guard lock(shard.mutex);
    subscribeTree_.removeObjectTopic(filter, subscription);
    auto it = shard.entries.find(subscription.clientId());
    if (it == shard.entries.end())
        return;
    it->second.erase(Entry{std::string(filter), subscription});
    if (it->second.empty())
        shard.entries.erase(it);
}

size_t MqttTopicRegistry::removeAllOf(std::string_view clientId) {
    ClientShard& shard = shardOf(clientId);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(clientId);
    if (it == shard.entries.end())
        return 0;
    const std::unordered_set<Entry, EntryHash> entries = std::move(it->second);
    shard.entries.erase(it);
    for (const Entry& e : entries)
        subscribeTree_.removeObjectTopic(e.filter, e.subscription);
    return entries.size();
}

}  // namespace halvik
