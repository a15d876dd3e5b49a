// MqttProcessor's fan-out: one accepted publication to every matching subscription,
// a shared group's copy to one of its members.
#include "halvik/process/MqttProcessor.h"

#include <algorithm>
#include <utility>

#include "halvik/api/Endpoint.h"
#include "halvik/api/Subscriber.h"
#include "halvik/loadbalance/LoadBalancer.h"
#include "halvik/topic/TopicRegistry.h"

namespace halvik {

namespace {

// The fan-out's working lists, kept per thread and reused, so that a publication whose
// copies fit what the thread saw before allocates nothing here.
struct FanOutLists {
    std::vector<SubscriptionPtr> found;
    std::vector<const SubscribeTopic*> shared;
    MqttProcessor::ShareGroupLists group;

    void clear() {
        found.clear();
        shared.clear();
        group.candidates.clear();
        group.sessions.clear();
    }
    // Lists grown by one very large fan-out are not kept.
    bool worthKeeping() const { return found.capacity() <= 4096; }
};

}  // namespace

void MqttProcessor::sendMessage(const std::shared_ptr<const PublishPacket>& packet) {
    thread_local FanOutLists spare;
    // Taken, not borrowed: a fan-out started by this one on the same thread gets lists
    // of its own.
    FanOutLists lists = std::exchange(spare, FanOutLists{});
    context_->getTopicRegistry().searchTopicSubscribe(packet->getTopic(), lists.found);
    if (!lists.found.empty()) {
        // One publication for all copies: each distinct frame of it is encoded once.
        auto publication = std::make_shared<Publication>(packet, false);
        for (const SubscriptionPtr& sub : lists.found) {
            if (sub->share()) {
                lists.shared.push_back(sub.get());
                continue;
            }
            // A kept session of a client that is away takes its QoS 1 and 2 copies too.
            if (const SubscriberPtr& subscriber = sub->subscriber())
                if (OutboundSessionPtr session = subscriber->outbound())
                    session->deliver(publication, std::min(packet->getQos(), sub->qos()));
        }
        // Shared groups by stored text, in the order first met; members in the order found.
        for (size_t i = 0; i < lists.shared.size(); ++i) {
            if (lists.shared[i] != nullptr)
                sendShareMessage(*packet, lists.shared, i, lists.group, publication);
        }
    }
    lists.clear();
    if (lists.worthKeeping())
        spare = std::move(lists);
}

void MqttProcessor::sendShareMessage(const PublishPacket& packet,
                                     std::vector<const SubscribeTopic*>& shared, size_t first,
                                     ShareGroupLists& lists, const PublicationPtr& publication) {
    // Only members whose client is connected can take the group's copy. Each member
    // taken into this group is crossed off the list.
    const std::string& text = shared[first]->topic();
    lists.candidates.clear();
    lists.sessions.clear();
    for (size_t i = first; i < shared.size(); ++i) {
        const SubscribeTopic* member = shared[i];
        if (member == nullptr || member->topic() != text)
            continue;
        shared[i] = nullptr;
        const SubscriberPtr& subscriber = member->subscriber();
        if (!subscriber)
            continue;
        if (OutboundSessionPtr session = subscriber->connectedOutbound()) {
            lists.candidates.push_back(member);
            lists.sessions.push_back(std::move(session));
        }
    }
    if (!lists.candidates.empty()) {
        const SubscribeTopic* const& chosen =
            context_->getLoadBalancer().select(lists.candidates, packet.endpoint()->getClientId());
        const auto index = static_cast<size_t>(&chosen - lists.candidates.data());
        if (index < lists.candidates.size())
            lists.sessions[index]->deliver(publication, std::min(packet.getQos(), chosen->qos()));
    }
    lists.candidates.clear();
    lists.sessions.clear();
}

}  // namespace halvik
