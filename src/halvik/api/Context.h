#pragma once
// The node's central object as its parts see it: the shared components,
// reached through getters. Each is a contract of api/ or of a lower layer that
// api links (an interface, a value, or the topic layer's retained store and the
// scheduler's pool); the node's composition (MqttContext) picks the implementations.

#include "halvik/api/OutboundSession.h"
#include "halvik/packet/Packet.h"
#include "halvik/packet/SubscribeTopic.h"
#include "halvik/retry/RetryMessage.h"

namespace halvik {

class EndpointRegistry;
class TopicRegistry;
class Authenticator;
class RetainStore;
namespace config {
class InitConfig;
}
namespace log {
class Logger;
}
class EventPool;
template <typename K, typename M>
class RetryManager;
template <typename T>
class LoadBalancer;

using PacketRetryManager = RetryManager<RetryMessage, PacketPtr>;

class Context {
public:
    virtual ~Context() = default;
    virtual EndpointRegistry& getChannelRegistry() = 0;
    virtual TopicRegistry& getTopicRegistry() = 0;
    virtual Authenticator& getAuthenticator() = 0;
    virtual LoadBalancer<const SubscribeTopic*>& getLoadBalancer() = 0;
    virtual RetainStore& getRetainStore() = 0;
    virtual PacketRetryManager& getRetryManager() = 0;
    virtual const config::InitConfig& getMqttConfig() const = 0;
    virtual log::Logger& getLogger() = 0;
    // The packet scheduler "event", on which every packet task runs.
    virtual EventPool& getScheduler() = 0;
    // A new, empty outbound session for the client, on an executor of its own.
    virtual OutboundSessionPtr newSession(const std::string& clientId) = 0;
};

}  // namespace halvik
