#pragma once
// The node's central object: owns the shared parts, starts the listeners,
// carries every packet to the dispatcher, and stops the node in order. It is
// the node's one composition: the binary and the tests build it, and the
// endpoint fuzz target builds it with Options that keep all of it on the
// caller's thread, on connections it attaches itself.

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
class HashedWheelTimer;
class MqttAcceptor;
class MqttProcessor;
class MqttTopicRegistry;
class RetainSweeper;
template <typename K, typename M>
class TimeAckManager;
namespace log {
class AsyncLogger;
}
namespace net {
class Connection;
}

using PacketRetryTask = RetryTask<RetryMessage, PacketPtr>;

class MqttContext final : public Context {
public:
    // Subscribing to the node's packet stream opens the listeners.
    using PacketStream = std::function<void(StreamObserver<PacketPtr>)>;

    // How the parts run; the defaults are the node's.
    struct Options {
        // Packet tasks, outbound sessions and the retained-message sweep run on a pool
        // without threads: on the owner's thread, when it calls
        // getScheduler().runPending().
        bool manualScheduler = false;
        // The retransmission timer (a manual one is moved by its owner); null for the
        // node's own, which ticks every second on a thread of its own.
        std::shared_ptr<HashedWheelTimer> retryTimer;
    };

    MqttContext();
    explicit MqttContext(Options options);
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
    // As start(dir), with a configuration already read and every line going to
    // `logger`, which must outlive the context: no file is read or written and no
    // banner is logged. The listeners open only when the stream is subscribed.
    PacketStream start(config::InitConfig config, log::Logger& logger);

    // Carries a connection that came from no listener of the node the way an
    // accepted one is carried: an endpoint with the settings of `listener`, its
    // packets dispatched, then its reading started. After start().
    EndpointPtr attach(const std::shared_ptr<net::Connection>& connection,
                       std::shared_ptr<const config::MqttConfig> listener);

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
    LoadBalancer<const SubscribeTopic*>& getLoadBalancer() override { return *loadBalancer_; }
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
    // The parts that start() builds from the configuration, before the logger.
    void setUp(config::InitConfig config);
    PacketStream packetStream();
    void openListeners(StreamObserver<PacketPtr> observer);
    void consume(const EndpointPtr& endpoint, StreamObserver<PacketPtr> observer);

    // Declared first, so destroyed last: the logger, then the packet scheduler, whose
    // executors the sessions, endpoints and retransmissions below point into.
    std::unique_ptr<log::AsyncLogger> asyncLogger_;
    log::Logger* logger_ = nullptr;  // asyncLogger_, or the one given to start()
    Options options_;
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
    std::unique_ptr<LoadBalancer<const SubscribeTopic*>> loadBalancer_;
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
