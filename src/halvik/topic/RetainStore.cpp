/*
 * Keeps retained messages in a topic tree, where equality by topic text decides which stored
 * message a call replaces or deletes. Deletions by topic search with a key message built from the
 * text alone.
 */
#include "halvik/topic/RetainStore.h"

#include <string>
#include <utility>

namespace halvik {

void RetainStore::add(std::string_view topic, MessagePtr message) {
    if (message == nullptr)
        return;
    // 'a/b' and 'a/b/' reach the same node but differ as text, so both messages stay.
    topicTreeNode_.replaceObjectTopic(topic, message);
}

void RetainStore::del(std::string_view topic) {
    const auto key =
        std::make_shared<const RetainMessage>(RetainMessage::deletionKey(std::string(topic)));
    topicTreeNode_.removeObjectTopic(topic, key);
}

void RetainStore::del(std::string_view topic, const MessagePtr& expected) {
    if (expected == nullptr)
        return;
    const auto key =
        std::make_shared<const RetainMessage>(RetainMessage::deletionKey(std::string(topic)));
    // The pointer test runs under the node's exclusive lock, so no replacement can slip in before
    // the removal.
    topicTreeNode_.removeObjectTopicIf(
        topic, key, [&](const MessagePtr& stored) { return stored == expected; });
}

std::vector<RetainStore::MessagePtr> RetainStore::get(std::string_view filter) const {
    return topicTreeNode_.getObjectsByFilter(filter);
}

size_t RetainStore::removeExpired(int64_t nowMs) {
    return topicTreeNode_.removeObjectsIf(
        [nowMs](const MessagePtr& stored) { return stored->isExpired(nowMs); });
}

}  // namespace halvik
