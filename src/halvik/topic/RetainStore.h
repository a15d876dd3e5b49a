#pragma once
// The node's retained messages: at most one per topic text, in a topic tree keyed by
// topic name. A new subscription's filter finds every stored message it matches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "halvik/packet/msg/RetainMessage.h"
#include "halvik/topic/TopicTreeNode.h"

namespace halvik {

class RetainStore {
public:
    using MessagePtr = std::shared_ptr<const RetainMessage>;

    RetainStore() = default;

    // Makes the message the retained message of its topic text, in place of the one
    // stored under the same text, in one step: a concurrent get sees the old or the new.
    void add(std::string_view topic, MessagePtr message);
    // Deletes the message stored under exactly this topic text, if any.
    void del(std::string_view topic);
    // Deletes the message of this topic text only while it is `expected` itself.
    void del(std::string_view topic, const MessagePtr& expected);
    // Every stored message whose topic the filter matches ("+" one level, "#" the rest,
    // no wildcard match of a first level beginning with "$").
    std::vector<MessagePtr> get(std::string_view filter) const;
    // Deletes every message expired at `nowMs`, with the tree nodes this leaves empty;
    // returns how many. A message put in the place of an expired one meanwhile stays.
    size_t removeExpired(int64_t nowMs);

    // The number of tree nodes below the root (test hook: 0 when nothing is stored).
    size_t nodeCount() const { return topicTreeNode_.nodeCount(); }

private:
    // Stored messages compare by topic text, as RetainMessage does.
    struct ByTopicHash {
        size_t operator()(const MessagePtr& m) const noexcept {
            return std::hash<std::string_view>{}(m->getTopic());
        }
    };
    struct ByTopicEq {
        bool operator()(const MessagePtr& a, const MessagePtr& b) const noexcept {
            return *a == *b;
        }
    };

    TopicTreeNode<MessagePtr, ByTopicHash, ByTopicEq> topicTreeNode_;
};

}  // namespace halvik
