#pragma once
// The node's central object: owns the shared parts for the life of the
// process, starts the listeners, and carries every packet to the dispatcher.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "halvik/Context.h"
#include "halvik/EndpointAcceptor.h"
#include "halvik/PacketDispatcher.h"
#include "halvik/config/InitConfig.h"
#include "halvik/retry/RetryTask.h"
#include "halvik/sched/EventPool.h"

namespace halvik {

class MqttProcessor;
class RetainSweeper;
namespace log {
class AsyncLogger;
}

using PacketRetryTask = RetryTask<RetryMessage, PacketPtr>;

class MqttContext final : public Context {
public:
    // Subscribing to the node's packet stream opens the listeners.
    using PacketStream = std::function<void(StreamObserver<PacketPtr>)>;

    MqttContext();
    MqttContext(std::unique_ptr<EndpointRegistry> endpointRegistry,
                std::unique_ptr<MqttTopicRegistry> topicRegistry,
                std::unique_ptr<Authenticator> authenticator);
    ~MqttContext() override;
    MqttContext(const MqttContext&) = delete;
    MqttContext& operator=(const MqttContext&) = delete;

    // Reads dir/mqtt.json (or the defaults), creates the balancer, the
    // retransmission manager and the logger, logs the banner, and returns the
    // packet stream. Logs go to dir/logs when persisted.
    PacketStream start(const std::filesystem::path& dir = ".");

    // Dispatches one packet: queued as a task of its connection.
    void accept(const PacketPtr& packet);
    // Resends one pending packet through the client's current endpoint.
    void doPacketRetry(PacketRetryTask& task);

    EndpointRegistry& getChannelRegistry() override { return *endpointRegistry_; }
    MqttTopicRegistry& getTopicRegistry() override { return *topicRegistry_; }
    Authenticator& getAuthenticator() override { return *authenticator_; }
    LoadBalancer<SubscribeTopic>& getLoadBalancer() override { return *loadBalancer_; }
    RetainStore& getRetainStore() override { return *retainStore_; }
    PacketRetryManager& getRetryManager() override;
    const config::InitConfig& getMqttConfig() const override { return mqttConfig_; }
    log::Logger& getLogger() override;
    EventPool& getScheduler() override { return *scheduler_; }
    MqttProcessor& getProcessor() { return *mqttProcessor_; }

private:
    void openListeners(StreamObserver<PacketPtr> observer);
    void consume(const EndpointPtr& endpoint, StreamObserver<PacketPtr> observer);

    std::map<std::string, std::unique_ptr<EndpointAcceptor>> mqttContext_;
    std::unique_ptr<EndpointRegistry> endpointRegistry_;
    std::unique_ptr<MqttTopicRegistry> topicRegistry_;
    std::unique_ptr<MqttProcessor> mqttProcessor_;
    std::unique_ptr<Authenticator> authenticator_;
    std::unique_ptr<PacketRetryManager> retryManager_;
    std::unique_ptr<log::AsyncLogger> asyncLogger_;
    config::InitConfig mqttConfig_;
    std::shared_ptr<ThreadCounter> eventThreads_;
    std::unique_ptr<EventPool> scheduler_;
    std::unique_ptr<RetainStore> retainStore_;
    std::unique_ptr<LoadBalancer<SubscribeTopic>> loadBalancer_;
    std::unique_ptr<EventPool> startScheduler_;
    std::unique_ptr<PacketDispatcher> dispatcher_;
    std::unique_ptr<RetainSweeper> retainSweeper_;  // last: ends before the store
};

}  // namespace halvik
