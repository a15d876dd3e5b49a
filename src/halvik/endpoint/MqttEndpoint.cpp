// MqttEndpoint: construction, life and close, state, subscriptions, the QoS 2 hold.
#include "halvik/endpoint/MqttEndpoint.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

#include "halvik/codec/ReasonCodes.h"
#include "halvik/endpoint/MqttQos2Hold.h"
#include "halvik/log/Logger.h"

namespace halvik {

namespace {

// The hold's message bound: at most the retransmission window, and at least one.
size_t holdMaxMessages(const Context& context) {
    const auto& system = context.getMqttConfig().system();
    int32_t window = system ? system->unConfirmFlightWindowSize() : MqttEndpoint::kHoldMaxMessages;
    return static_cast<size_t>(std::clamp(window, 1, MqttEndpoint::kHoldMaxMessages));
}

}  // namespace

// ---- construction and life ------------------------------------------------

std::shared_ptr<MqttEndpoint> MqttEndpoint::create(Context& context,
                                                   std::shared_ptr<const config::MqttConfig> config,
                                                   std::shared_ptr<net::Connection> connection) {
    auto endpoint =
        std::make_shared<MqttEndpoint>(Key{}, context, std::move(config), std::move(connection));
    endpoint->init();
    return endpoint;
}

MqttEndpoint::MqttEndpoint(Key, Context& context, std::shared_ptr<const config::MqttConfig> config,
                           std::shared_ptr<net::Connection> connection)
    : context_(context),
      config_(std::move(config)),
      connection_(std::move(connection)),
      clientIp_(connection_->clientAddress()),
      session_(sessionGuard_,
               std::make_shared<MqttQos2Hold>(holdMaxMessages(context), kHoldMaxBytes)),
      tasks_(context.getScheduler(),
             // The queue's state may outlive the endpoint, so the connection is held weakly.
             [weak = std::weak_ptr<net::Connection>(connection_)](bool pause) {
                 auto conn = weak.lock();
                 if (!conn) {
                     return;
                 }
                 if (pause) {
                     conn->pauseReading();
                 } else {
                     conn->resumeReading();
                 }
             }),
      decoder_(static_cast<uint32_t>(std::max<int32_t>(config_->maxMessageSize(), 0))) {}

MqttEndpoint::~MqttEndpoint() = default;

void MqttEndpoint::init() {
    std::weak_ptr<MqttEndpoint> weak = weak_from_this();
    self_ = shared_from_this();
    connection_->setReceiver([weak](std::span<const uint8_t> bytes) {
        if (auto self = weak.lock())
            self->onBytes(bytes);
    });
    // Copies held back for a backlogged output go on as soon as it drains.
    connection_->onOutputDrained([weak] {
        if (auto self = weak.lock())
            if (OutboundSessionPtr session = self->outbound())
                session->outputDrained();
    });
    // Counted from the accept: bytes trickling in do not postpone it.
    connection_->deadline(config_->connectTimeout(), [weak] {
        if (auto self = weak.lock())
            self->close();
    });
    // Once closed, let go of the endpoint from a fresh stack: whoever still holds it
    // (registry, packets, retransmissions) keeps it alive; otherwise it ends there.
    connection_->onClose([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Held QoS 2 messages name this endpoint and would keep it alive for good. Once
        // the queued packets ran, a connection without an accepted CONNECT lets go of
        // them; the close handling decides for one that has a session.
        self->tasks_.post([self] {
            if (!self->connected())
                self->session_.setQos2Hold(nullptr);
        });
        std::shared_ptr<MqttEndpoint> life = std::move(self->self_);
        auto executor = self->connection_->executor();
        self.reset();
        boost::asio::post(executor, [life = std::move(life)] {});
    });
}

bool MqttEndpoint::isClosed() const {
    return closed_.load() || !connection_->isActive();
}

void MqttEndpoint::close() {
    connection_->close();
}

void MqttEndpoint::closeWithReason(uint8_t reasonCode) {
    if (!isMqtt5()) {
        close();
        return;
    }
    // One DISCONNECT per connection; a later fault finds the close under way.
    if (disconnecting_.exchange(true))
        return;
    context_.getLogger().info("write disconnect  %s %s %d ", clientId_, clientIp_,
                              static_cast<int32_t>(reasonCode));
    codec::DisconnectMessage disconnect;
    disconnect.reasonCode = reasonCode;
    sendThenClose(encode(disconnect, codec::MqttVersion::MQTT_5));
}

void MqttEndpoint::sendThenClose(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    std::weak_ptr<MqttEndpoint> weak = weak_from_this();
    // On the strand: the intake stops there, and the timer is only touched there.
    boost::asio::dispatch(connection_->executor(),
                          [weak, conn = connection_, bytes = std::move(bytes)]() mutable {
                              if (auto self = weak.lock())
                                  self->stopped_ = true;
                              if (!bytes) {
                                  conn->close();
                                  return;
                              }
                              auto timer = std::make_shared<boost::asio::steady_timer>(
                                  conn->executor(), std::chrono::milliseconds(kLastWordTimeoutMs));
                              timer->async_wait([conn, timer](const boost::system::error_code& ec) {
                                  if (!ec)
                                      conn->close();
                              });
                              conn->send(std::move(bytes), [conn, timer](bool) {
                                  timer->cancel();
                                  conn->close();
                              });
                          });
}

void MqttEndpoint::closeBehindTasks(uint8_t reasonCode) {
    stopped_ = true;
    // The CONNECT's task may still be queued: the DISCONNECT goes after its CONNACK,
    // and only after an accepting one.
    tasks_.post([self = shared_from_this(), reasonCode] {
        if (self->connected())
            self->closeWithReason(reasonCode);
        else
            self->close();
    });
}

void MqttEndpoint::delayClose() {
    connection_->close();
}

void MqttEndpoint::onClose(std::function<void()> callback) {
    connection_->onClose(std::move(callback));
}

void MqttEndpoint::readIdle(int64_t periodMs, std::function<void()> action) {
    connection_->readIdle(periodMs, std::move(action));
}

std::optional<WillMessage> MqttEndpoint::getWillMessage() const {
    std::lock_guard lock(willMutex_);
    return willMessage_ ? std::optional<WillMessage>(*willMessage_) : std::nullopt;
}

void MqttEndpoint::setWillMessage(std::optional<WillMessage> will) {
    std::unique_ptr<const WillMessage> kept =
        will ? std::make_unique<const WillMessage>(std::move(*will)) : nullptr;
    std::lock_guard lock(willMutex_);
    willMessage_.swap(kept);
}

std::vector<SubscribeTopic> MqttEndpoint::getSubscribeTopics() const {
    std::lock_guard lock(topicsMutex_);
    return {subscribeTopics_.begin(), subscribeTopics_.end()};
}

void MqttEndpoint::addSubscribeTopic(const SubscribeTopic& topic) {
    std::lock_guard lock(topicsMutex_);
    subscribeTopics_.insert(topic);  // an equal one stays as it is
}

void MqttEndpoint::removeSubscribeTopic(const SubscribeTopic& topic) {
    std::lock_guard lock(topicsMutex_);
    subscribeTopics_.erase(topic);
}

// ---- the QoS 2 hold ------------------------------------------------------------

Qos2Hold::Result MqttEndpoint::cacheQos2Message(const std::shared_ptr<PublishPacket>& packet) {
    std::shared_ptr<Qos2Hold> hold = session_.qos2Hold();
    Qos2Hold::Result result = hold ? hold->hold(packet) : Qos2Hold::Result::OverCount;
    if (result == Qos2Hold::Result::OverCount || result == Qos2Hold::Result::OverBytes) {
        context_.getLogger().info("qos2 hold full  %s %s %d ", clientId_, clientIp_,
                                  packet->messageId());
        closeWithReason(result == Qos2Hold::Result::OverCount
                            ? codec::reason::kReceiveMaximumExceeded
                            : codec::reason::kQuotaExceeded);
    }
    return result;
}

std::shared_ptr<PublishPacket> MqttEndpoint::removeQos2Message(int32_t messageId) {
    std::shared_ptr<Qos2Hold> hold = session_.qos2Hold();
    return hold ? hold->release(messageId) : nullptr;
}

OutboundSessionPtr MqttEndpoint::outbound() const {
    return outbound_.load();
}

void MqttEndpoint::setOutbound(OutboundSessionPtr session) {
    session = outbound_.exchange(std::move(session));  // the old one goes here
}

}  // namespace halvik
