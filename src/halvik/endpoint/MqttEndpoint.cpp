#include "halvik/endpoint/MqttEndpoint.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "halvik/codec/Encoder.h"
#include "halvik/log/Logger.h"
#include "halvik/proxy/ProxyMessage.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/retry/RetryTask.h"

namespace halvik {

namespace {

constexpr uint8_t kRefusedProtocolVersion = 1;
constexpr uint8_t kRefusedIdentifier = 2;
constexpr uint8_t kSubAckFailure = 0x80;
constexpr uint8_t kProtocolError = 0x82;
constexpr uint8_t kBadAuthenticationMethod = 0x8C;
constexpr uint8_t kReceiveMaximumExceeded = 0x93;
constexpr uint8_t kQuotaExceeded = 0x97;

// The hold's message bound: at most the retransmission window, and at least one.
size_t holdMaxMessages(const Context& context) {
    const auto& system = context.getMqttConfig().system();
    int32_t window = system ? system->unConfirmFlightWindowSize() : MqttEndpoint::kHoldMaxMessages;
    return static_cast<size_t>(std::clamp(window, 1, MqttEndpoint::kHoldMaxMessages));
}

// "halvik-" and 16 random hexadecimal digits.
std::string makeClientId() {
    std::random_device rd;
    auto random = std::make_shared<Bytes>(8);
    for (size_t i = 0; i < random->size(); i += 4) {
        const uint32_t v = rd();
        std::memcpy(random->data() + i, &v, 4);
    }
    return std::string(MqttEndpoint::kAssignedIdPrefix) + hexText(random);
}

std::string qosText(int32_t qos) {
    return "qos" + std::to_string(qos);
}

// The SEVERE line of a PUBLISH that was not sent.
void logWriteError(log::Logger& logger, const PublishPacket& packet) {
    if (!logger.enabled(log::Level::Severe))
        return;
    const EndpointPtr& named = packet.endpoint();
    logger.printError(
        log::fillPattern("write error success  %s  %s  %s %d %s",
                         named ? named->getClientId() : std::string(),
                         named ? named->getClientIp() : std::string(), qosText(packet.getQos()),
                         packet.messageId(), hexText(packet.getPayload())),
        "PUBLISH not sent");
}

// The properties a copy carries to an MQTT 5 subscriber: the publication's own, with
// the Message Expiry Interval left; never a Topic Alias.
codec::PropertiesPtr copyProperties(const PublishPair& pair, std::optional<uint32_t> expiry) {
    using namespace codec::prop;
    if (pair.payloadFormatIndicator == 0 && !expiry && !pair.contentType && !pair.responseTopic &&
        !pair.correlationData && pair.userProperty.empty())
        return codec::MqttProperties::empty();
    auto props = codec::MqttProperties::create();
    if (pair.payloadFormatIndicator != 0)
        props->addInt(kPayloadFormatIndicator, static_cast<uint8_t>(pair.payloadFormatIndicator));
    if (expiry)
        props->addInt(kMessageExpiryInterval, *expiry);
    if (pair.contentType)
        props->addString(kContentType, *pair.contentType);
    if (pair.responseTopic)
        props->addString(kResponseTopic, *pair.responseTopic);
    if (pair.correlationData)
        props->addBinary(kCorrelationData, pair.correlationData);
    for (const auto& [name, value] : pair.userProperty)
        props->addUserProperty(name, value);
    return props;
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
      qos2Hold_(std::make_shared<Qos2Hold>(holdMaxMessages(context), kHoldMaxBytes)),
      tasks_(context.getScheduler().executor(),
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
                self->setQos2Hold(nullptr);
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
    return willMessage_;
}

void MqttEndpoint::setWillMessage(std::optional<WillMessage> will) {
    std::lock_guard lock(willMutex_);
    willMessage_ = std::move(will);
}

std::optional<WillPair> MqttEndpoint::getWillPair() const {
    if (!isMqtt5() || !willProperties_)
        return std::nullopt;
    return parserWillPair(*willProperties_);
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

// ---- intake -----------------------------------------------------------------

void MqttEndpoint::receive(StreamObserver<PacketPtr> observer) {
    std::weak_ptr<MqttEndpoint> weak = weak_from_this();
    // The observer is used on the strand only; set it there.
    boost::asio::dispatch(connection_->executor(), [weak, observer = std::move(observer)] {
        auto self = weak.lock();
        if (!self) {
            if (observer.onComplete)
                observer.onComplete();
            return;
        }
        self->observer_ = observer;
        self->connection_->onClose([onComplete = observer.onComplete] {
            if (onComplete)
                onComplete();
        });
    });
}

void MqttEndpoint::onBytes(std::span<const uint8_t> bytes) {
    if (stopped_)
        return;
    decoder_.feed(bytes);
    while (!stopped_) {
        codec::DecodeResult result = decoder_.next();
        if (std::holds_alternative<codec::NeedMore>(result))
            return;
        if (auto* error = std::get_if<codec::DecodeError>(&result)) {
            onDecodeError(*error);
            return;
        }
        std::string error;
        PacketPtr packet = transfer(std::get<codec::MqttMessage>(result), error);
        if (packet) {
            if (observer_.onNext)
                observer_.onNext(std::move(packet));
        } else {
            report(std::move(error));
        }
    }
}

void MqttEndpoint::report(std::string text) {
    if (observer_.onError) {
        observer_.onError(std::make_exception_ptr(std::runtime_error(std::move(text))));
    }
}

void MqttEndpoint::onDecodeError(const codec::DecodeError& error) {
    using Kind = codec::DecodeErrorKind;
    stopped_ = true;
    report("Decode failure: " + error.toString());
    if (connectSeen_) {
        // After a CONNECT an MQTT 5 client is told why; MQTT 3.x is just closed.
        closeBehindTasks(codec::reasonCodeOf(error.kind));
    } else if (error.kind == Kind::UnacceptableProtocolVersion) {
        // The version is unknown, so the answer takes the 3.1.1 form, which every
        // version reads as a refusal.
        refuse(kRefusedProtocolVersion, codec::MqttVersion::MQTT_3_1_1);
    } else if (error.kind == Kind::IdentifierRejected) {
        refuse(kRefusedIdentifier, codec::MqttVersion::MQTT_3_1_1);
    } else if (error.type == codec::MessageType::CONNECT &&
               decoder_.version() == codec::MqttVersion::MQTT_5) {
        refuse(codec::reasonCodeOf(error.kind), codec::MqttVersion::MQTT_5);
    } else {
        close();
    }
}

void MqttEndpoint::refuse(uint8_t returnCode, codec::MqttVersion form) {
    stopped_ = true;
    context_.getLogger().info("write connect ack success  %s %s ", clientId_, clientIp_);
    codec::ConnAckMessage ack;
    ack.reasonCode = returnCode;
    // Close once the refusal is written, so that the client reads it.
    sendThenClose(encode(ack, form));
}

PacketPtr MqttEndpoint::transfer(const codec::MqttMessage& message, std::string& error) {
    EndpointPtr self = shared_from_this();
    const bool mqtt5 = isMqtt5();
    return std::visit(
        [&](const auto& m) -> PacketPtr {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, codec::ConnectMessage>) {
                return transferConnect(m, error);
            } else if constexpr (std::is_same_v<M, codec::PublishMessage>) {
                auto payload = m.payload ? std::make_shared<const Bytes>(*m.payload)
                                         : std::make_shared<const Bytes>();
                std::optional<PublishPair> pair;
                if (mqtt5)
                    pair = parserPublishPair(m);
                return std::make_shared<PublishPacket>(self, m.packetId, m.topic, m.qos,
                                                       std::move(payload), m.retain, m.dup,
                                                       m.qos >= 1, nowMillis(), std::move(pair));
            } else if constexpr (std::is_same_v<M, codec::PubAckMessage>) {
                std::optional<AckPair> pair;
                if (mqtt5)
                    pair = parserAckPair(m);
                const auto reason = static_cast<int8_t>(m.reasonCode);
                switch (m.type) {
                    case codec::MessageType::PUBACK:
                        return std::make_shared<PublishAckPacket>(self, m.packetId, reason,
                                                                  nowMillis(), std::move(pair));
                    case codec::MessageType::PUBREC:
                        return std::make_shared<PublishRecPacket>(
                            self, m.packetId, reason, nowMillis(), true, std::move(pair));
                    case codec::MessageType::PUBREL:
                        return std::make_shared<PublishRelPacket>(
                            self, m.packetId, reason, nowMillis(), true, std::move(pair));
                    case codec::MessageType::PUBCOMP:
                        return std::make_shared<PublishCompPacket>(self, m.packetId, reason,
                                                                   nowMillis(), std::move(pair));
                    default:
                        error = "Unexpected value: " + m.toString();
                        return nullptr;
                }
            } else if constexpr (std::is_same_v<M, codec::SubscribeMessage>) {
                return transferSubscribe(m);
            } else if constexpr (std::is_same_v<M, codec::UnsubscribeMessage>) {
                return transferUnsubscribe(m);
            } else if constexpr (std::is_same_v<M, codec::PingReqMessage>) {
                return std::make_shared<PingPacket>(self, clientId_, clientIp_, nowMillis());
            } else if constexpr (std::is_same_v<M, codec::DisconnectMessage>) {
                std::optional<DisconnectPair> pair;
                if (mqtt5)
                    pair = parserDisconnectPair(m);
                return std::make_shared<DisconnectPacket>(self, clientId_, clientIp_, nowMillis(),
                                                          std::move(pair));
            } else if constexpr (std::is_same_v<M, codec::AuthMessage>) {
                std::optional<AuthPair> pair;
                if (mqtt5)
                    pair = parserAuthPair(m);
                return std::make_shared<AuthPacket>(self, clientId_, clientIp_, nowMillis(),
                                                    std::move(pair));
            } else {
                // CONNACK, SUBACK, UNSUBACK, PINGRESP: the server's own packets. MQTT 3.x
                // skips them; on MQTT 5 they are a protocol error.
                error = "Unexpected value: " + m.toString();
                if (mqtt5)
                    closeBehindTasks(kProtocolError);
                return nullptr;
            }
        },
        message);
}

PacketPtr MqttEndpoint::transferConnect(const codec::ConnectMessage& m, std::string& error) {
    if (connectSeen_) {
        // A second CONNECT is a protocol violation: nothing of it is taken over.
        error = "Protocol violation: a second CONNECT on one connection";
        closeBehindTasks(kProtocolError);
        return nullptr;
    }
    connectSeen_ = true;
    connection_->deadline(0, nullptr);  // the CONNECT is in

    if (config_->proxy()) {
        if (ProxyMessagePtr proxy = connection_->proxyMessage()) {
            proxyMessage_ = proxy;
            // A header without addresses (LOCAL, UNKNOWN) leaves the peer address.
            if (proxy->getSourceAddress())
                clientIp_ = *proxy->getSourceAddress();
        }
    }

    std::optional<ConnectUserDetail> userDetail;
    if (m.usernameFlag || m.passwordFlag) {
        userDetail = ConnectUserDetail(
            m.usernameFlag ? std::optional<std::string>(m.username) : std::nullopt,
            m.passwordFlag ? m.password : nullptr);
    }

    version_ = m.version;
    cleanSession_ = m.cleanSession;

    std::optional<WillMessage> will;
    if (m.willFlag) {
        will = WillMessage(m.willRetain, m.willTopic, m.willQos,
                           m.willPayload ? m.willPayload : std::make_shared<const Bytes>());
    }

    willProperties_ = m.willProperties ? m.willProperties : codec::MqttProperties::empty();
    properties_ = m.properties ? m.properties : codec::MqttProperties::empty();
    maxPacketSize_.store(
        m.version == codec::MqttVersion::MQTT_5
            ? static_cast<uint32_t>(getInt(*properties_, codec::prop::kMaximumPacketSize))
            : 0);
    if (m.version == codec::MqttVersion::MQTT_5 &&
        properties_->has(codec::prop::kAuthenticationMethod)) {
        // The node offers no extended authentication.
        error = "Bad authentication method: " +
                properties_->getString(codec::prop::kAuthenticationMethod).value_or("");
        refuse(kBadAuthenticationMethod, m.version);
        return nullptr;
    }
    if (m.clientId.empty()) {
        if (m.version != codec::MqttVersion::MQTT_5 && !m.cleanSession) {
            // MQTT 3.x forbids an empty identifier without a clean session.
            error = "Identifier rejected: empty client identifier with clean session 0";
            refuse(kRefusedIdentifier, m.version);
            return nullptr;
        }
        clientId_ = makeClientId();
        assignedClientId_ = true;
    } else {
        clientId_ = m.clientId;
    }

    std::optional<ConnectPair> connectPair;
    std::optional<WillPair> willPair;
    if (m.version == codec::MqttVersion::MQTT_5) {
        connectPair = parserConnectPair(*properties_);
        willPair = parserWillPair(*willProperties_);
    }

    std::weak_ptr<MqttEndpoint> weak = weak_from_this();
    readIdle(kConnectAcceptTimeoutMs, [weak] {
        if (auto self = weak.lock())
            self->delayClose();
    });

    return std::make_shared<ConnectPacket>(
        shared_from_this(), std::move(userDetail), std::move(will), m.cleanSession, m.version,
        static_cast<int32_t>(m.keepAlive), nowMillis(), std::move(connectPair), proxyMessage_,
        std::move(willPair));
}

std::pair<std::string, bool> MqttEndpoint::storedFilter(const std::string& filter) {
    static constexpr std::string_view kSharePrefix = "$share/";
    if (filter.starts_with(kSharePrefix))
        return {filter.substr(kSharePrefix.size()), true};
    return {filter, false};
}

PacketPtr MqttEndpoint::transferSubscribe(const codec::SubscribeMessage& m) {
    std::vector<SubscribeTopic> topics;
    topics.reserve(m.subscriptions.size());
    // Equal subscriptions (same stored filter and shared flag) collapse into the first.
    std::unordered_set<std::string> seen;
    for (const codec::Subscription& s : m.subscriptions) {
        auto [topic, share] = storedFilter(s.filter);
        std::string key = (share ? "1" : "0") + topic;
        if (!seen.insert(std::move(key)).second)
            continue;
        topics.emplace_back(clientId_, std::move(topic), static_cast<int32_t>(s.qos), share);
    }
    std::optional<SubPair> pair;
    if (isMqtt5())
        pair = parserSubscribePair(m);
    return std::make_shared<SubscribePacket>(shared_from_this(), m.packetId, std::move(topics),
                                             nowMillis(), std::move(pair));
}

PacketPtr MqttEndpoint::transferUnsubscribe(const codec::UnsubscribeMessage& m) {
    // Every filter counts, in packet order: each gets its own reason code.
    UnsubscribePacket::Topics topics;
    topics.reserve(m.filters.size());
    for (const std::string& f : m.filters)
        topics.push_back(storedFilter(f));
    std::optional<UnSubPair> pair;
    if (isMqtt5())
        pair = parserUnSubscribePair(m);
    return std::make_shared<UnsubscribePacket>(shared_from_this(), m.packetId, std::move(topics),
                                               nowMillis(), std::move(pair));
}

// ---- MQTT 5 properties --------------------------------------------------------

int32_t MqttEndpoint::getInt(const codec::MqttProperties& properties, uint8_t id) {
    return properties.getInt(id).value_or(0);
}

std::optional<std::string> MqttEndpoint::getString(const codec::MqttProperties& properties,
                                                   uint8_t id) {
    return properties.getString(id);
}

SharedBytes MqttEndpoint::getBytes(const codec::MqttProperties& properties, uint8_t id) {
    return properties.getBinary(id);
}

namespace {

const codec::MqttProperties& setOf(const codec::PropertiesPtr& p) {
    return p ? *p : *codec::MqttProperties::empty();
}

}  // namespace

ConnectPair MqttEndpoint::parserConnectPair(const codec::MqttProperties& p) {
    using namespace codec::prop;
    ConnectPair pair;
    pair.sessionExpiry = getInt(p, kSessionExpiryInterval);
    pair.receiveMaximum = getInt(p, kReceiveMaximum);
    pair.maxPacketSize = getInt(p, kMaximumPacketSize);
    pair.maxTopicAliasMaximum = getInt(p, kTopicAliasMaximum);
    pair.requestResponseInformation = getInt(p, kRequestResponseInformation);
    pair.requestProblemInformation = getInt(p, kRequestProblemInformation);
    pair.userProperty = p.userProperties();
    pair.authMethod = getString(p, kAuthenticationMethod);
    pair.authData = getBytes(p, kAuthenticationData);
    return pair;
}

WillPair MqttEndpoint::parserWillPair(const codec::MqttProperties& p) {
    using namespace codec::prop;
    WillPair pair;
    pair.willDelayInterval = getInt(p, kWillDelayInterval);
    pair.payloadFormatIndicator = getInt(p, kPayloadFormatIndicator);
    pair.messageExpiryInterval = getInt(p, kMessageExpiryInterval);
    pair.contextType = getString(p, kContentType);
    pair.responseTopic = getString(p, kResponseTopic);
    pair.correlationData = getBytes(p, kCorrelationData);
    pair.userProperty = p.userProperties();
    return pair;
}

PublishPair MqttEndpoint::parserPublishPair(const codec::PublishMessage& m) {
    using namespace codec::prop;
    const codec::MqttProperties& p = setOf(m.properties);
    PublishPair pair;
    pair.payloadFormatIndicator = static_cast<int8_t>(getInt(p, kPayloadFormatIndicator));
    pair.publicationExpiryInterval = getInt(p, kMessageExpiryInterval);
    pair.topicAlias = getInt(p, kTopicAlias);
    pair.responseTopic = getString(p, kResponseTopic);
    pair.correlationData = getBytes(p, kCorrelationData);
    pair.userProperty = p.userProperties();
    pair.contentType = getString(p, kContentType);
    return pair;
}

AckPair MqttEndpoint::parserAckPair(const codec::PubAckMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    AckPair pair;
    pair.reason = getString(p, codec::prop::kReasonString);
    pair.userProperty = p.userProperties();
    return pair;
}

SubPair MqttEndpoint::parserSubscribePair(const codec::SubscribeMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    SubPair pair;
    pair.subIdentifier = getInt(p, codec::prop::kSubscriptionIdentifier);
    pair.userProperty = p.userProperties();
    return pair;
}

UnSubPair MqttEndpoint::parserUnSubscribePair(const codec::UnsubscribeMessage& m) {
    UnSubPair pair;
    pair.userProperty = setOf(m.properties).userProperties();
    return pair;
}

DisconnectPair MqttEndpoint::parserDisconnectPair(const codec::DisconnectMessage& m) {
    const codec::MqttProperties& p = setOf(m.properties);
    DisconnectPair pair;
    pair.reason = static_cast<int8_t>(m.reasonCode);
    pair.sessionExpiryInterval = p.getInt(codec::prop::kSessionExpiryInterval);
    pair.userProperty = p.userProperties();
    return pair;
}

AuthPair MqttEndpoint::parserAuthPair(const codec::AuthMessage& m) {
    using namespace codec::prop;
    const codec::MqttProperties& p = setOf(m.properties);
    AuthPair pair;
    pair.authMethod = getString(p, kAuthenticationMethod);
    pair.authData = getBytes(p, kAuthenticationData);
    pair.reason = static_cast<int8_t>(m.reasonCode);
    pair.userProperties = p.userProperties();
    return pair;
}

// ---- output -------------------------------------------------------------------

std::shared_ptr<const std::vector<uint8_t>> MqttEndpoint::encode(const codec::MqttMessage& message,
                                                                 codec::MqttVersion form) const {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (!codec::encode(message, form, *bytes))
        return nullptr;
    return bytes;
}

void MqttEndpoint::send(const codec::MqttMessage& message) {
    auto bytes = encode(message, wireVersion());
    if (!bytes)
        return;
    connection_->send(std::move(bytes), {});
}

void MqttEndpoint::sendObject(const codec::MqttMessage& message) {
    send(message);
}

void MqttEndpoint::writeConnectAck(uint8_t returnCode, codec::PropertiesPtr properties,
                                   bool sessionPresent) {
    context_.getLogger().info("write connect ack success  %s %s ", clientId_, clientIp_);
    codec::ConnAckMessage ack;
    ack.sessionPresent = sessionPresent;
    ack.reasonCode = returnCode;
    if (isMqtt5() && properties)
        ack.properties = std::move(properties);
    send(ack);
}

void MqttEndpoint::writePong() {
    context_.getLogger().info("write pong success  %s %s  ", clientId_, clientIp_);
    sendObject(codec::PingRespMessage{});
}

void MqttEndpoint::writePublishAck(int32_t messageId, uint8_t reason,
                                   codec::PropertiesPtr properties) {
    context_.getLogger().info("write pub ack success  %s %s %d ", clientId_, clientIp_, messageId);
    codec::PubAckMessage ack;
    ack.type = codec::MessageType::PUBACK;
    ack.packetId = messageId;
    ack.reasonCode = reason;
    if (properties)
        ack.properties = std::move(properties);
    send(ack);
}

void MqttEndpoint::writePublishRec(const std::shared_ptr<PublishRecPacket>& packet) {
    context_.getLogger().info("write pub rec success  %s %s %d ", clientId_, clientIp_,
                              packet->messageId());
    codec::PubAckMessage rec;
    rec.type = codec::MessageType::PUBREC;
    rec.packetId = packet->messageId();
    rec.reasonCode = static_cast<uint8_t>(packet->getReason());
    rec.properties = packet->getMqttProperties();
    retryStep(packet);
    send(rec);
}

void MqttEndpoint::writePublishRel(const std::shared_ptr<PublishRelPacket>& packet) {
    context_.getLogger().info("write pub rel success  %s %s %d ", clientId_, clientIp_,
                              packet->messageId());
    codec::PubAckMessage rel;
    rel.type = codec::MessageType::PUBREL;
    rel.packetId = packet->messageId();
    rel.reasonCode = static_cast<uint8_t>(packet->getReason());
    rel.properties = packet->getMqttProperties();
    retryStep(packet);
    send(rel);
}

void MqttEndpoint::writePublishComp(const PublishCompPacket& packet) {
    context_.getLogger().info("write publish comp success  %s %s %d ", clientId_, clientIp_,
                              packet.messageId());
    codec::PubAckMessage comp;
    comp.type = codec::MessageType::PUBCOMP;
    comp.packetId = packet.messageId();
    comp.reasonCode = static_cast<uint8_t>(packet.reason());
    send(comp);
}

void MqttEndpoint::writeSubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                               codec::PropertiesPtr properties) {
    context_.getLogger().info("write sub ack success  %s %s %d ", clientId_, clientIp_, messageId);
    codec::SubAckMessage ack;
    ack.packetId = messageId;
    if (properties)
        ack.properties = std::move(properties);
    const bool mqtt5 = isMqtt5();
    ack.reasonCodes.reserve(reasons.size());
    for (int32_t r : reasons) {
        auto code = static_cast<uint8_t>(r & 0xFF);
        // MQTT 3.x knows one failure code.
        if (!mqtt5 && code >= kSubAckFailure)
            code = kSubAckFailure;
        ack.reasonCodes.push_back(code);
    }
    sendObject(ack);
}

void MqttEndpoint::writeUnsubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                                 codec::PropertiesPtr properties) {
    context_.getLogger().info("write unsub ack success  %s %s %d ", clientId_, clientIp_,
                              messageId);
    codec::UnsubAckMessage ack;
    ack.packetId = messageId;
    if (properties)
        ack.properties = std::move(properties);
    if (isMqtt5()) {
        ack.reasonCodes.reserve(reasons.size());
        for (int32_t r : reasons)
            ack.reasonCodes.push_back(static_cast<uint8_t>(r & 0xFF));
    }
    sendObject(ack);
}

void MqttEndpoint::writeMessage(const std::shared_ptr<PublishPacket>& packet) {
    codec::PublishFrames frames;
    writeCopy(packet, frames, nullptr);
}

void MqttEndpoint::writeCopy(const std::shared_ptr<PublishPacket>& packet,
                             codec::PublishFrames& frames, HeldWakes* held) {
    // A slow consumer's QoS 0 copies are dropped once its output is far behind.
    if (packet->getQos() == 0 && connection_->queuedBytes() > net::kSoftOutputLimit) {
        countDroppedCopy();
        return;
    }
    // A copy whose Message Expiry Interval has passed is not sent.
    const std::optional<uint32_t> expiry = packet->remainingExpiry(nowMillis());
    if (expiry == 0u) {
        discardCopy(*packet);
        return;
    }
    const bool withProperties = isMqtt5() && packet->getPair();
    const codec::PublishFrames::Key key{wireVersion(),   static_cast<uint8_t>(packet->getQos()),
                                        packet->isDup(), packet->isRetain(),
                                        withProperties,  withProperties ? expiry : std::nullopt};
    std::span<uint8_t> frame = frames.get(key, [&] {
        codec::PublishMessage publish;
        publish.dup = key.dup;
        publish.qos = key.qos;
        publish.retain = key.retain;
        publish.topic = packet->getTopic();
        publish.packetId = packet->getQos() > 0 ? 0 : -1;  // each copy writes its own
        if (withProperties)
            publish.properties = copyProperties(*packet->getPair(), expiry);
        publish.payload =
            packet->getPayload() ? packet->getPayload() : std::make_shared<const Bytes>();
        return publish;
    });
    const int32_t id = packet->messageId();
    const bool badId = packet->getQos() > 0 && (id < 0 || id > 0xFFFF);
    const uint32_t limit = maxPacketSize_.load();
    if (frame.empty() || badId || (limit > 0 && frame.size() > limit)) {
        logWriteError(context_.getLogger(), *packet);
        discardCopy(*packet);
        return;
    }
    codec::PublishFrames::patchId(frame, static_cast<uint16_t>(id));
    // Registered before it is queued, so that no acknowledgement can come first.
    retryStep(packet);
    log::Logger* logger = &context_.getLogger();
    auto done = [logger, packet](bool ok) {
        if (!ok) {
            logWriteError(*logger, *packet);
            return;
        }
        if (!logger->enabled(log::Level::Info))
            return;
        const EndpointPtr& named = packet->endpoint();
        logger->printInfo(log::fillPattern(
            "write pub success  %s %s %s %d %s ", named ? named->getClientId() : std::string(),
            named ? named->getClientIp() : std::string(), qosText(packet->getQos()),
            packet->messageId(), hexText(packet->getPayload())));
    };
    // The connection copies the frame; the next copy of the fan-out rewrites it.
    if (!held) {
        connection_->sendBytes(frame, std::move(done));
    } else if (connection_->sendHeld(frame, std::move(done))) {
        held->push_back([connection = connection_] { connection->wake(); });
    }
}

void MqttEndpoint::discardCopy(PublishPacket& packet) {
    if (packet.isRetry()) {
        packet.setRetry(false);
        return;
    }
    // A resend: its retransmission ends here.
    const EndpointPtr& named = packet.endpoint();
    if (named && packet.getQos() > 0)
        context_.getRetryManager().cancelRetry(
            RetryMessage(named->getClientId(), packet.optCode(), packet.messageId()));
}

// Runs before the packet is queued: an acknowledgement can then never come before the
// registration that it cancels.
template <typename P>
void MqttEndpoint::retryStep(const std::shared_ptr<P>& packet) {
    if (!packet->isRetry())
        return;
    packet->setRetry(false);
    doRetry(packet);
}

void MqttEndpoint::doRetry(const PacketPtr& packet) {
    const EndpointPtr& named = packet->endpoint();
    if (!named)
        return;
    const config::MqttConfig& config = named->getMqttConfig();
    PacketRetryManager& manager = context_.getRetryManager();
    auto task = std::make_shared<RetryTask<RetryMessage, PacketPtr>>(
        manager, RetryMessage(named->getClientId(), packet->optCode(), packet->messageId()), packet,
        config.retrySize(), config.retryInterval());
    // A full window refuses the task: the packet then goes out once.
    (void)manager.doRetry(std::move(task));
}

void MqttEndpoint::countDroppedCopy() {
    // The first drop of a second arms the report; the others only count.
    if (droppedCopies_.fetch_add(1) != 0)
        return;
    auto timer =
        std::make_shared<boost::asio::steady_timer>(connection_->executor(), kDropReportPeriod);
    timer->async_wait([timer, self = shared_from_this()](boost::system::error_code) {
        const uint64_t n = self->droppedCopies_.exchange(0);
        log::Logger& logger = self->context_.getLogger();
        if (n == 0 || !logger.enabled(log::Level::Severe))
            return;
        logger.printError(log::fillPattern("write error dropped  %s  %s  qos0 %d copies",
                                           self->clientId_, self->clientIp_, n),
                          "output over the soft bound");
    });
}

int32_t MqttEndpoint::generateMessageId() {
    // The next identifier after the last one handed out that no pending flow towards
    // this client holds: one look-up in the client's own id set, whatever its size.
    PacketRetryManager& manager = context_.getRetryManager();
    int32_t current = messageIdCounter_.load();
    for (;;) {
        const int32_t next = manager.nextFreeId(clientId_, current);
        if (next == 0)
            return 0;
        // Concurrent callers each move the counter on, so they get distinct identifiers.
        if (messageIdCounter_.compare_exchange_weak(current, next))
            return next;
    }
}

Qos2Hold::Result MqttEndpoint::cacheQos2Message(const std::shared_ptr<PublishPacket>& packet) {
    std::shared_ptr<Qos2Hold> hold = qos2Hold();
    Qos2Hold::Result result = hold ? hold->hold(packet) : Qos2Hold::Result::OverCount;
    if (result == Qos2Hold::Result::OverCount || result == Qos2Hold::Result::OverBytes) {
        context_.getLogger().info("qos2 hold full  %s %s %d ", clientId_, clientIp_,
                                  packet->messageId());
        closeWithReason(result == Qos2Hold::Result::OverCount ? kReceiveMaximumExceeded
                                                              : kQuotaExceeded);
    }
    return result;
}

std::shared_ptr<PublishPacket> MqttEndpoint::removeQos2Message(int32_t messageId) {
    std::shared_ptr<Qos2Hold> hold = qos2Hold();
    return hold ? hold->release(messageId) : nullptr;
}

std::shared_ptr<Qos2Hold> MqttEndpoint::qos2Hold() const {
    std::lock_guard lock(qos2Mutex_);
    return qos2Hold_;
}

void MqttEndpoint::setQos2Hold(std::shared_ptr<Qos2Hold> hold) {
    std::lock_guard lock(qos2Mutex_);
    qos2Hold_.swap(hold);  // the old one is let go of outside the lock
}

}  // namespace halvik
