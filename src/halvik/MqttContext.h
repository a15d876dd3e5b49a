#pragma once
// The node's central object: owns the shared parts, starts the listeners,
// carries every packet to the dispatcher, and stops the node in order.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvik/MemoryTrimmer.h"
#include "halvik/PacketDispatcher.h"
#include "halvik/api/Context.h"
#include "halvik/api/EndpointAcceptor.h"
#include "halvik/config/InitConfig.h"
#include "halvik/retry/RetryTask.h"
#include "halvik/sched/EventPool.h"

namespace halvik {

class DeliveryBudget;
class MqttAcceptor;
class MqttProcessor;
class MqttTopicRegistry;
class RetainSweeper;
template <typename K, typename M>
class TimeAckManager;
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
    // Stops in order (see stop()) before anything is destroyed.
    MqttContext(const MqttContext&) = delete;
    MqttContext& operator=(const MqttContext&) = delete;

    // Reads dir/mqtt.json (or the defaults, written to it when it is missing),
    // creates the balancer, the retransmission manager and the logger, logs the
    // banner, and returns the packet stream. Logs go to dir/logs when persisted.
    // A file that exists but cannot be used gives an empty stream and sets up
    // nothing; one line on standard error says why.
    PacketStream start(const std::filesystem::path& dir = ".");

    // Listener set-up is over once every configured listener has bound or failed.
    struct ListenerCount {
        size_t configured = 0;
        size_t opened = 0;
    };
    // Blocks until the subscribed packet stream has set up every listener (or
    // stop() has run); how many were configured and how many opened.
    ListenerCount waitListeners();
    // The bound port of each configured listener in list order, 0 for one that
    // did not open. After waitListeners().
    std::vector<uint16_t> boundPorts() const;

    // Stops the node, each part once the parts that feed it are quiet: the
    // listener set-up, the listeners with their connections (whose close
    // handling still runs), the retransmission timer, the retained-message
    // sweep and the memory trimmer, the packet schedulers, and last the
    // logger, which writes what is queued. Idempotent; call from a thread of
    // none of these.
    void stop();

    // Dispatches one packet: queued as a task of its connection.
    void accept(const PacketPtr& packet);
    // Resends one pending packet through the client's current endpoint.
    void doPacketRetry(PacketRetryTask& task);

    EndpointRegistry& getChannelRegistry() override { return *endpointRegistry_; }
    TopicRegistry& getTopicRegistry() override;
    Authenticator& getAuthenticator() override { return *authenticator_; }
    LoadBalancer<SubscribeTopic>& getLoadBalancer() override { return *loadBalancer_; }
    RetainStore& getRetainStore() override { return *retainStore_; }
    PacketRetryManager& getRetryManager() override;
    const config::InitConfig& getMqttConfig() const override { return mqttConfig_; }
    log::Logger& getLogger() override;
    EventPool& getScheduler() override { return *scheduler_; }
    OutboundSessionPtr newSession(const std::string& clientId) override;
    MqttProcessor& getProcessor() { return *mqttProcessor_; }
    // The bytes that the copies of all sessions hold.
    const DeliveryBudget& deliveryBudget() const { return *deliveryBudget_; }

private:
    void openListeners(StreamObserver<PacketPtr> observer);
    void consume(const EndpointPtr& endpoint, StreamObserver<PacketPtr> observer);

    // Declared first, so destroyed last: the logger, then the packet scheduler, whose
    // executors the sessions, endpoints and retransmissions below point into.
    std::unique_ptr<log::AsyncLogger> asyncLogger_;
    config::InitConfig mqttConfig_;
    std::shared_ptr<ThreadCounter> eventThreads_;
    std::unique_ptr<EventPool> scheduler_;
    std::shared_ptr<DeliveryBudget> deliveryBudget_;
    std::map<std::string, std::unique_ptr<EndpointAcceptor>> mqttContext_;
    std::unique_ptr<EndpointRegistry> endpointRegistry_;
    std::unique_ptr<MqttTopicRegistry> topicRegistry_;
    std::unique_ptr<MqttProcessor> mqttProcessor_;
    std::unique_ptr<Authenticator> authenticator_;
    std::unique_ptr<TimeAckManager<RetryMessage, PacketPtr>> retryManager_;
    std::unique_ptr<RetainStore> retainStore_;
    std::unique_ptr<LoadBalancer<SubscribeTopic>> loadBalancer_;
    std::unique_ptr<EventPool> startScheduler_;
    std::unique_ptr<PacketDispatcher> dispatcher_;
    MemoryTrimmer trimmer_;                 // started with the listeners
    std::vector<MqttAcceptor*> acceptors_;  // in list order; owned by mqttContext_
    mutable std::mutex listenersMutex_;
    std::condition_variable listenersSet_;
    bool listenersDone_ = false;  // under listenersMutex_
    bool stopped_ = false;
    std::unique_ptr<RetainSweeper> retainSweeper_;  // last: ends before the store
};

}  // namespace halvik
