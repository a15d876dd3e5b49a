// MqttProcessor's fan-out: one accepted publication to every matching subscription,
// a shared group's copy to one of its members.
#include "halvik/process/MqttProcessor.h"

#include <algorithm>

#include "halvik/api/Endpoint.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/codec/PublishFrames.h"
#include "halvik/loadbalance/LoadBalancer.h"
#include "halvik/sched/SerialTasks.h"
#include "halvik/topic/MqttTopicRegistry.h"

namespace halvik {

namespace {

void runHeld(HeldWakes& held) {
    HeldWakes due;
    due.swap(held);
    for (auto& wake : due)
        wake();
}

}  // namespace

void MqttProcessor::sendMessage(const PublishPacket& packet) {
    fanOut(packet, nullptr);
}

void MqttProcessor::sendFromTask(const PublishPacket& packet, const EndpointPtr& publisher) {
    HeldWakes* held = publisher->heldWakes();
    // Nothing else of the publisher waits: this fan-out, and any held back before, wake now.
    if (!held || publisher->packetTasks().pending() <= 1) {
        if (held)
            runHeld(*held);
        fanOut(packet, nullptr);
        return;
    }
    const bool wasEmpty = held->empty();
    fanOut(packet, held);
    // One task behind those that wait runs the held wake-ups; it is posted when the
    // first of them is held, and every later one joins it.
    if (wasEmpty && !held->empty())
        publisher->packetTasks().post([publisher] { runHeld(*publisher->heldWakes()); });
}

void MqttProcessor::fanOut(const PublishPacket& packet, HeldWakes* held) {
    auto subscriptions = context_->getTopicRegistry().searchTopicSubscribe(packet.getTopic());
    if (subscriptions.empty())
        return;
    EndpointRegistry& registry = context_->getChannelRegistry();
    // Each distinct frame of this publication is encoded once for all its copies.
    codec::PublishFrames frames;
    // Shared groups by stored text, in the order first met.
    std::vector<std::pair<std::string, std::vector<SubscribeTopic>>> groups;
    for (const SubscribeTopic& sub : subscriptions) {
        if (sub.share()) {
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == sub.topic(); });
            if (it == groups.end()) {
                groups.push_back({sub.topic(), {}});
                it = std::prev(groups.end());
            }
            it->second.push_back(sub);
            continue;
        }
        if (EndpointPtr endpoint = registry.getEndpoint(sub.clientId()))
            deliver(endpoint, packet, std::min(packet.getQos(), sub.qos()), frames, held);
    }
    for (const auto& group : groups)
        sendShareMessage(packet, group.second, frames, held);
}

void MqttProcessor::sendShareMessage(const PublishPacket& packet,
                                     const std::vector<SubscribeTopic>& group,
                                     codec::PublishFrames& frames, HeldWakes* held) {
    EndpointRegistry& registry = context_->getChannelRegistry();
    // Only members whose client is connected can take the group's copy.
    std::vector<SubscribeTopic> candidates;
    std::vector<EndpointPtr> endpoints;
    for (const SubscribeTopic& member : group) {
        EndpointPtr endpoint = registry.getEndpoint(member.clientId());
        if (endpoint && !endpoint->isClosed()) {
            candidates.push_back(member);
            endpoints.push_back(std::move(endpoint));
        }
    }
    if (candidates.empty())
        return;
    SubscribeTopic chosen =
        context_->getLoadBalancer().select(candidates, packet.endpoint()->getClientId());
    auto index = static_cast<size_t>(std::find(candidates.begin(), candidates.end(), chosen) -
                                     candidates.begin());
    if (index >= candidates.size())
        return;
    deliver(endpoints[index], packet, std::min(packet.getQos(), candidates[index].qos()), frames,
            held);
}

void MqttProcessor::deliver(const EndpointPtr& endpoint, const PublishPacket& packet, int32_t qos,
                            codec::PublishFrames& frames, HeldWakes* held) {
    int32_t id = endpoint->generateMessageId();
    // Every identifier of this subscriber is in flight: the copy goes out at QoS 0.
    if (id == 0)
        qos = 0;
    // The copy keeps the publication's arrival time, from which its expiry counts.
    auto copy = std::make_shared<PublishPacket>(endpoint, id, packet.getTopic(), qos,
                                                packet.getPayload(), false, false, qos >= 1,
                                                packet.getTimestamp(), packet.getPair());
    endpoint->writeCopy(copy, frames, held);
}

}  // namespace halvik
