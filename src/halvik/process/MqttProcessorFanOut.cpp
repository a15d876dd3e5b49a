// MqttProcessor's fan-out: one accepted publication to every matching subscription,
// a shared group's copy to one of its members.
#include "halvik/process/MqttProcessor.h"

#include <algorithm>

#include "halvik/api/Endpoint.h"
#include "halvik/api/EndpointRegistry.h"
#include "halvik/loadbalance/LoadBalancer.h"
#include "halvik/topic/TopicRegistry.h"

namespace halvik {

void MqttProcessor::sendMessage(const std::shared_ptr<const PublishPacket>& packet) {
    auto subscriptions = context_->getTopicRegistry().searchTopicSubscribe(packet->getTopic());
    if (subscriptions.empty())
        return;
    EndpointRegistry& registry = context_->getChannelRegistry();
    // One publication for all copies: each distinct frame of it is encoded once.
    auto publication = std::make_shared<Publication>(packet, false);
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
        // A kept session of a client that is away takes its QoS 1 and 2 copies too.
        if (OutboundSessionPtr session = registry.outboundOf(sub.clientId()))
            session->deliver(publication, std::min(packet->getQos(), sub.qos()));
    }
    for (const auto& group : groups)
        sendShareMessage(*packet, group.second, publication);
}

void MqttProcessor::sendShareMessage(const PublishPacket& packet,
                                     const std::vector<SubscribeTopic>& group,
                                     const PublicationPtr& publication) {
    EndpointRegistry& registry = context_->getChannelRegistry();
    // Only members whose client is connected can take the group's copy.
    std::vector<SubscribeTopic> candidates;
    std::vector<OutboundSessionPtr> sessions;
    for (const SubscribeTopic& member : group) {
        EndpointPtr endpoint = registry.getEndpoint(member.clientId());
        if (!endpoint || endpoint->isClosed())
            continue;
        if (OutboundSessionPtr session = endpoint->outbound()) {
            candidates.push_back(member);
            sessions.push_back(std::move(session));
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
    sessions[index]->deliver(publication, std::min(packet.getQos(), candidates[index].qos()));
}

}  // namespace halvik
