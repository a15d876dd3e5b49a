/*
 * Builds the node's parts, opens its listeners and shuts everything down in dependency order. The
 * constructor makes what needs no configuration, start() adds the balancer, retransmission
 * manager, sweeper and logger, and calling the returned stream opens the listeners on a separate
 * one-task pool. From then on each endpoint's packets go through consume() to the dispatcher, and
 * then to the stream's observer if it has one. The set-up thread shares the acceptor list and the
 * done flag with waitListeners() and boundPorts() under listenersMutex_. Sessions and retries need
 * start() to have succeeded, since they use logger_ and retryManager_.
 */
#include "halvik/MqttContext.h"

#include <iostream>

#include "halvik/api/Endpoint.h"
#include "halvik/config/ConfigFile.h"
#include "halvik/endpoint/DeliverySession.h"
#include "halvik/endpoint/MqttAcceptor.h"
#include "halvik/endpoint/MqttEndpoint.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/loadbalance/HashLoadBalancer.h"
#include "halvik/loadbalance/RandomLoadBalancer.h"
#include "halvik/log/AsyncLogger.h"
#include "halvik/log/Banner.h"
#include "halvik/net/Connection.h"
#include "halvik/process/MqttAuthenticator.h"
#include "halvik/process/MqttProcessor.h"
#include "halvik/retry/TimeAckManager.h"
#include "halvik/topic/MqttTopicRegistry.h"
#include "halvik/topic/RetainStore.h"
#include "halvik/topic/RetainSweeper.h"

namespace halvik {

namespace {
constexpr auto kRetryTick = std::chrono::seconds(1);
// With one-second ticks, one turn of the wheel spans 2048 seconds, about 34 minutes.
constexpr int32_t kWheelSlots = 2048;
}  // namespace

MqttContext::MqttContext() : MqttContext(Options{}) {}

// eventThreads_ is handed to both threaded pools named "event", this one and the later
// startScheduler_, so they draw on one counter.
MqttContext::MqttContext(Options options)
    : options_(std::move(options)), eventThreads_(std::make_shared<ThreadCounter>(0)) {
    if (options_.manualScheduler)
        scheduler_ = std::make_unique<EventPool>("event", EventPool::Manual{});
    else
        scheduler_ = std::make_unique<EventPool>("event", processorCount(), eventThreads_);
    deliveryBudget_ = std::make_shared<DeliveryBudget>(DeliverySession::kNodeMaxBytes);
    endpointRegistry_ = std::make_unique<MqttEndpointRegistry>();
    topicRegistry_ = std::make_unique<MqttTopicRegistry>();
    mqttProcessor_ = std::make_unique<MqttProcessor>(*this);
    authenticator_ = std::make_unique<MqttAuthenticator>();
    retainStore_ = std::make_unique<RetainStore>();
    // Takes the processor by dereferencing it, so it must be made after mqttProcessor_.
    dispatcher_ = std::make_unique<PacketDispatcher>(*mqttProcessor_);
}

MqttContext::~MqttContext() {
    stop();
}

// Works at any stage of start-up: startScheduler_ is null until the stream is called,
// retryManager_ until setUp() has run, and asyncLogger_ stays null when the caller supplied the
// logger. The flag makes the destructor's call harmless after an explicit one.
void MqttContext::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // The set-up thread finishes the listener it is opening, or never starts.
    if (startScheduler_)
        startScheduler_->stop();
    {
        // Set here too, because the set-up task may never have run, and waitListeners() would then
        // block forever.
        std::lock_guard lock(listenersMutex_);
        listenersDone_ = true;
    }
    listenersSet_.notify_all();
    // No new connection, no new packet; closing connections still queue their
    // close handling (and wills) on the packet scheduler.
    for (MqttAcceptor* acceptor : acceptors_)
        acceptor->stop();
    if (retryManager_)
        retryManager_->timer().stop();
    // The sweeper runs on scheduler_'s executor, so it has to go while that pool is still working.
    retainSweeper_.reset();  // waits for a sweep in progress
    trimmer_.stop();
    // Stopped after the acceptors, whose closing connections post their last tasks to it, and
    // before the logger, which those tasks may write to.
    scheduler_->stop();
    if (asyncLogger_)
        asyncLogger_->stop();
}

MqttContext::ListenerCount MqttContext::waitListeners() {
    std::unique_lock lock(listenersMutex_);
    listenersSet_.wait(lock, [this] { return listenersDone_; });
    ListenerCount count;
    count.configured = acceptors_.size();
    for (MqttAcceptor* acceptor : acceptors_)
        if (acceptor->boundPort() != 0)
            ++count.opened;
    return count;
}

// Doesn't wait: during set-up it returns only the acceptors added so far, with 0 for one not yet
// bound.
std::vector<uint16_t> MqttContext::boundPorts() const {
    std::lock_guard lock(listenersMutex_);
    std::vector<uint16_t> ports;
    for (MqttAcceptor* acceptor : acceptors_)
        ports.push_back(acceptor->boundPort());
    return ports;
}

OutboundSessionPtr MqttContext::newSession(const std::string& clientId) {
    const auto& system = mqttConfig_.system();
    DeliverySession::Limits limits;
    limits.window = system ? system->unConfirmFlightWindowSize() : limits.window;
    // Zero or a negative size keeps the session's default limit; the test also keeps a negative
    // number from becoming a huge size_t in the cast.
    if (system && system->maxSessionMessageSize() > 0)
        limits.maxWaiting = static_cast<size_t>(system->maxSessionMessageSize());
    return std::make_shared<DeliverySession>(scheduler_->executor(), clientId, limits,
                                             deliveryBudget_, *logger_);
}

TopicRegistry& MqttContext::getTopicRegistry() {
    return *topicRegistry_;
}
PacketRetryManager& MqttContext::getRetryManager() {
    return *retryManager_;
}
log::Logger& MqttContext::getLogger() {
    return *logger_;
}

MqttContext::PacketStream MqttContext::start(const std::filesystem::path& dir) {
    auto config = config::ConfigFile::load(dir, std::cerr);
    // The caller must test the returned function, as calling an empty one throws
    // std::bad_function_call.
    if (!config)
        return {};  // the file exists but cannot be used: its line is written
    // Comes before the logger is made, which reads its settings from mqttConfig_.
    setUp(std::move(*config));

    log::LogOptions options;
    options.baseDir = dir;
    asyncLogger_ = std::make_unique<log::AsyncLogger>(mqttConfig_.log(), options);
    logger_ = asyncLogger_.get();
    log::printBanner(*asyncLogger_);
    return packetStream();
}

MqttContext::PacketStream MqttContext::start(config::InitConfig config, log::Logger& logger) {
    setUp(std::move(config));
    logger_ = &logger;
    return packetStream();
}

void MqttContext::setUp(config::InitConfig config) {
    mqttConfig_ = std::move(config);

    const auto& system = mqttConfig_.system();
    auto strategy = system ? system->shareStrategy() : std::nullopt;
    // Any other strategy, or none configured, selects the random balancer.
    if (strategy == Strategy::HASH)
        loadBalancer_ = std::make_unique<HashLoadBalancer<const SubscribeTopic*>>();
    else
        loadBalancer_ = std::make_unique<RandomLoadBalancer<const SubscribeTopic*>>();

    // Without a system section the manager gets 0, whereas newSession() keeps the session's own
    // default window.
    const int32_t window = system ? system->unConfirmFlightWindowSize() : 0;
    // Holds a bare this, which is why stop() halts the timer before any member is destroyed.
    auto resend = [this](PacketRetryTask& task) { doPacketRetry(task); };
    using Manager = TimeAckManager<RetryMessage, PacketPtr>;
    retryManager_ = options_.retryTimer
                        ? std::make_unique<Manager>(options_.retryTimer, window, resend)
                        : std::make_unique<Manager>(kRetryTick, kWheelSlots, window, resend);

    // Expired retained messages leave the store within a minute.
    retainSweeper_ = std::make_unique<RetainSweeper>(scheduler_->executor(), *retainStore_);
}

MqttContext::PacketStream MqttContext::packetStream() {
    return [this](StreamObserver<PacketPtr> observer) {
        // The second "event" pool: its one task starts its one thread.
        startScheduler_ = std::make_unique<EventPool>("event", processorCount(), eventThreads_);
        trimmer_.start();
        // Returns at once; listeners open on the pool's thread, and waitListeners() tells when
        // that is over.
        startScheduler_->post([this, observer = std::move(observer)] { openListeners(observer); });
    };
}

void MqttContext::openListeners(StreamObserver<PacketPtr> observer) {
    if (mqttConfig_.mqtt()) {
        for (const config::MqttConfig& listener : *mqttConfig_.mqtt()) {
            // A failure line names the listener as its start lines do, then the reason.
            const std::string where =
                log::fillPattern(" host：%s port: %d", listener.host(), listener.port());
            // Caught per listener, so one that throws is logged and the next is still tried.
            try {
                auto acceptor = std::make_unique<MqttAcceptor>(*this, listener);
                // Taken before the unique_ptr moves into mqttContext_; the acceptor itself stays
                // where it is.
                MqttAcceptor& ref = *acceptor;
                {
                    std::lock_guard lock(listenersMutex_);
                    acceptors_.push_back(&ref);
                }
                mqttContext_.emplace(acceptor->id(), std::move(acceptor));
                // A listener that cannot open says why: the cause is not printed.
                ref.accept(StreamObserver<EndpointPtr>{
                    [this, observer](EndpointPtr endpoint) { consume(endpoint, observer); },
                    [this, where](std::exception_ptr e) {
                        logger_->printError(
                            "mqtt accept error" + where + " (" + log::LogCause(e).describe() + ")",
                            e);
                    },
                    {}});
            } catch (...) {
                auto e = std::current_exception();
                logger_->printError(
                    "mqtt accept error" + where + " (" + log::LogCause(e).describe() + ")", e);
            }
        }
    }
    {
        // Reached with no listeners configured as well, so waitListeners() then returns 0 of 0.
        std::lock_guard lock(listenersMutex_);
        listenersDone_ = true;
    }
    listenersSet_.notify_all();
}

void MqttContext::consume(const EndpointPtr& endpoint, StreamObserver<PacketPtr> observer) {
    endpoint->receive(StreamObserver<PacketPtr>{
        [this, observer](PacketPtr packet) {
            // Must precede the move below, which leaves packet empty. The observer therefore sees
            // a packet once it is queued, not once it is processed.
            accept(packet);
            if (observer.onNext)
                observer.onNext(std::move(packet));
        },
        [this](std::exception_ptr e) { logger_->printError("mqtt accept error", e); },
        [this] { trimmer_.connectionClosed(); }});
}

EndpointPtr MqttContext::attach(const std::shared_ptr<net::Connection>& connection,
                                std::shared_ptr<const config::MqttConfig> listener) {
    EndpointPtr endpoint = MqttEndpoint::create(*this, std::move(listener), connection);
    // The handlers are in place before reading starts, so no early packet is missed. The empty
    // observer is why consume() tests onNext.
    consume(endpoint, {});
    connection->start();
    return endpoint;
}

void MqttContext::accept(const PacketPtr& packet) {
    dispatcher_->accept(packet);
}

void MqttContext::doPacketRetry(PacketRetryTask& task) {
    // Looked up on each retry, so after a reconnect the resend goes to the client's current
    // connection. With none, or a closed one, the task is cancelled.
    EndpointPtr endpoint = endpointRegistry_->getEndpoint(task.getK().clientId());
    if (!endpoint || endpoint->isClosed()) {
        task.cancel();
        return;
    }
    // The node's PUBREC to an MQTT 3.x client; deliveries and PUBRELs are resent by
    // their client's outbound session.
    if (auto rec = packetAs<PublishRecPacket>(task.getM()))
        endpoint->writePublishRec(rec);
}

}  // namespace halvik
