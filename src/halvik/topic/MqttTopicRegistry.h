#pragma once
// The node's subscription index: a topic tree of subscriptions, plus a per-client
// index of what each client has stored, so that all of a client's subscriptions
// can be removed at once.

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvik/packet/SubscribeTopic.h"
#include "halvik/topic/TopicRegistry.h"
#include "halvik/topic/TopicTreeNode.h"

namespace halvik {

class MqttTopicRegistry final : public TopicRegistry {
public:
    MqttTopicRegistry() = default;

    using TopicRegistry::searchTopicSubscribe;
    void searchTopicSubscribe(std::string_view topic,
                              std::vector<SubscriptionPtr>& out) const override;
    // False when an equal subscription is stored already, under this filter or another.
    bool addTopicSubscribe(std::string_view filter, const SubscribeTopic& subscription) override;
    void removeTopicSubscribe(std::string_view filter, const SubscribeTopic& subscription) override;

    bool replaceTopicSubscribe(std::string_view filter,
                               const SubscribeTopic& subscription) override;
    size_t removeAllOf(std::string_view clientId) override;

    // The number of tree nodes below the root (test hook: 0 when nothing is stored).
    size_t nodeCount() const { return subscribeTree_.nodeCount(); }

private:
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // A client's subscriptions, each with the filter key it is stored under. The tree and
    // this index change together under the client's shard lock, so the index always lists
    // exactly what the tree holds for that client, and a subscription is stored under one
    // key only (searches then need no check for equal subscriptions across filters).
    using ClientEntries = std::unordered_map<SubscribeTopic, std::string, SubscribeTopicHash>;
    struct ClientShard {
        std::mutex mutex;
        std::unordered_map<std::string, ClientEntries, StringHash, std::equal_to<>> clients;
    };
    static constexpr size_t kShards = 64;

    ClientShard& shardOf(std::string_view clientId);

    TopicTreeNode<SubscriptionPtr, SubscribeTopicHash, SubscriptionEq, false> subscribeTree_;
    std::array<ClientShard, kShards> clients_;
};

}  // namespace halvik
