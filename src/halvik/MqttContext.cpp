#include "halvik/MqttContext.h"

#include <iostream>

#include <boost/asio/post.hpp>

#include "halvik/Authenticator.h"
#include "halvik/Endpoint.h"
#include "halvik/config/ConfigFile.h"
#include "halvik/endpoint/MqttAcceptor.h"
#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "halvik/loadbalance/HashLoadBalancer.h"
#include "halvik/loadbalance/RandomLoadBalancer.h"
#include "halvik/log/AsyncLogger.h"
#include "halvik/log/Banner.h"
#include "halvik/process/MqttProcessor.h"
#include "halvik/retry/TimeAckManager.h"
#include "halvik/topic/MqttTopicRegistry.h"
#include "halvik/topic/RetainStore.h"
#include "halvik/topic/RetainSweeper.h"

namespace halvik {

namespace {
constexpr auto kRetryTick = std::chrono::seconds(1);
constexpr int32_t kWheelSlots = 2048;
}  // namespace

MqttContext::MqttContext()
    : MqttContext(std::make_unique<MqttEndpointRegistry>(), std::make_unique<MqttTopicRegistry>(),
                  std::make_unique<MqttAuthenticator>()) {}

MqttContext::MqttContext(std::unique_ptr<EndpointRegistry> endpointRegistry,
                         std::unique_ptr<MqttTopicRegistry> topicRegistry,
                         std::unique_ptr<Authenticator> authenticator)
    : eventThreads_(std::make_shared<ThreadCounter>(0)) {
    scheduler_ = std::make_unique<EventPool>("event", processorCount(), eventThreads_);
    endpointRegistry_ = std::move(endpointRegistry);
    topicRegistry_ = std::move(topicRegistry);
    mqttProcessor_ = std::make_unique<MqttProcessor>(*this);
    authenticator_ = std::move(authenticator);
    retainStore_ = std::make_unique<RetainStore>();
    dispatcher_ = std::make_unique<PacketDispatcher>(*mqttProcessor_);
}

MqttContext::~MqttContext() {
    if (startScheduler_)
        startScheduler_->stop();
    scheduler_->stop();
}

PacketRetryManager& MqttContext::getRetryManager() {
    return *retryManager_;
}
log::Logger& MqttContext::getLogger() {
    return *asyncLogger_;
}

MqttContext::PacketStream MqttContext::start(const std::filesystem::path& dir) {
    mqttConfig_ = config::ConfigFile::load(dir, std::cerr);

    const auto& system = mqttConfig_.system();
    auto strategy = system ? system->shareStrategy() : std::nullopt;
    if (strategy == Strategy::HASH)
        loadBalancer_ = std::make_unique<HashLoadBalancer<SubscribeTopic>>();
    else
        loadBalancer_ = std::make_unique<RandomLoadBalancer<SubscribeTopic>>();

    retryManager_ = std::make_unique<TimeAckManager<RetryMessage, PacketPtr>>(
        kRetryTick, kWheelSlots, system ? system->unConfirmFlightWindowSize() : 0,
        [this](PacketRetryTask& task) { doPacketRetry(task); });

    // Expired retained messages leave the store within a minute.
    retainSweeper_ = std::make_unique<RetainSweeper>(scheduler_->executor(), *retainStore_);

    log::LogOptions options;
    options.baseDir = dir;
    asyncLogger_ = std::make_unique<log::AsyncLogger>(mqttConfig_.log(), options);
    log::printBanner(*asyncLogger_);

    return [this](StreamObserver<PacketPtr> observer) {
        startScheduler_ = std::make_unique<EventPool>("event", processorCount(), eventThreads_);
        boost::asio::post(startScheduler_->executor(),
                          [this, observer = std::move(observer)] { openListeners(observer); });
    };
}

void MqttContext::openListeners(StreamObserver<PacketPtr> observer) {
    if (!mqttConfig_.mqtt())
        return;
    for (const config::MqttConfig& listener : *mqttConfig_.mqtt()) {
        try {
            auto acceptor = std::make_unique<MqttAcceptor>(*this, listener);
            EndpointAcceptor& ref = *acceptor;
            mqttContext_.emplace(acceptor->id(), std::move(acceptor));
            ref.accept(StreamObserver<EndpointPtr>{
                [this, observer](EndpointPtr endpoint) { consume(endpoint, observer); },
                [this](std::exception_ptr e) { asyncLogger_->printError("mqtt accept error", e); },
                {}});
        } catch (...) {
            asyncLogger_->printError("mqtt accept error", std::current_exception());
        }
    }
}

void MqttContext::consume(const EndpointPtr& endpoint, StreamObserver<PacketPtr> observer) {
    endpoint->receive(StreamObserver<PacketPtr>{
        [this, observer](PacketPtr packet) {
            accept(packet);
            if (observer.onNext)
                observer.onNext(std::move(packet));
        },
        [this](std::exception_ptr e) { asyncLogger_->printError("mqtt accept error", e); },
        {}});
}

void MqttContext::accept(const PacketPtr& packet) {
    dispatcher_->accept(packet);
}

void MqttContext::doPacketRetry(PacketRetryTask& task) {
    EndpointPtr endpoint = endpointRegistry_->getEndpoint(task.getK().clientId());
    if (!endpoint || endpoint->isClosed()) {
        task.cancel();
        return;
    }
    const PacketPtr& packet = task.getM();
    if (!packet)
        return;
    if (auto publish = packetAs<PublishPacket>(packet)) {
        publish->setDup(true);
        endpoint->writeMessage(publish);
    } else if (auto rec = packetAs<PublishRecPacket>(packet)) {
        endpoint->writePublishRec(rec);
    } else if (auto rel = packetAs<PublishRelPacket>(packet)) {
        endpoint->writePublishRel(rel);
    }
}

}  // namespace halvik
