// MqttEndpoint's intake: bytes in, decode errors and refusals, and the conversion
// of each decoded message into its packet.
#include "halvik/endpoint/MqttEndpoint.h"

#include <boost/asio/dispatch.hpp>

#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "halvik/codec/ReasonCodes.h"
#include "halvik/codec/TopicRules.h"
#include "halvik/log/Logger.h"
#include "halvik/proxy/ProxyMessage.h"

namespace halvik {

namespace {

// "halvik-" and 16 random hexadecimal digits.
std::string makeClientId() {
    // Two 32-bit draws fill the eight bytes, and hexText turns them into the 16 digits. The loop
    // copies four bytes at a time, so the size has to stay a multiple of four, or the last memcpy
    // would write past the end of the buffer.
    std::random_device rd;
    auto random = std::make_shared<Bytes>(8);
    for (size_t i = 0; i < random->size(); i += 4) {
        const uint32_t v = rd();
        std::memcpy(random->data() + i, &v, 4);
    }
    return std::string(MqttEndpoint::kAssignedIdPrefix) + hexText(random);
}

// The client's Receive Maximum from its CONNECT properties; 65535 when absent or out
// of range.
uint16_t receiveMaximumOf(const codec::MqttProperties& properties) {
    const int32_t value = MqttEndpoint::getInt(properties, codec::prop::kReceiveMaximum);
    return value > 0 && value <= 0xFFFF ? static_cast<uint16_t>(value) : 0xFFFF;
}

}  // namespace

// Takes over the consumer's callbacks: onNext gets the packets that onBytes produces, onError the
// texts from report(), and onComplete runs when the connection closes. The endpoint must already
// be owned by a shared_ptr, because weak_from_this() otherwise gives an empty pointer and the
// observer completes at once.
void MqttEndpoint::receive(StreamObserver<PacketPtr> observer) {
    std::weak_ptr<MqttEndpoint> weak = weak_from_this();
    // The observer is used on the strand only; set it there.
    boost::asio::dispatch(connection_->executor(), [weak, observer = std::move(observer)] {
        // The endpoint may have been destroyed while this task waited, since the task holds only a
        // weak pointer. There will then be no packets and no close event, so the consumer is
        // completed here instead of being left waiting.
        auto self = weak.lock();
        if (!self) {
            if (observer.onComplete)
                observer.onComplete();
            return;
        }
        self->observer_ = observer;
        // The close handler captures a copy of onComplete and not the endpoint, so storing it in
        // the connection does not make the connection keep the endpoint alive.
        self->connection_->onClose([onComplete = observer.onComplete] {
            if (onComplete)
                onComplete();
        });
    });
}

// Feeds the decoder and drains it. One read may hold several messages or only part of one: with a
// whole CONNECT and half a SUBSCRIBE, the first pass emits the ConnectPacket and the second gets
// NeedMore and returns until more bytes come.
void MqttEndpoint::onBytes(std::span<const uint8_t> bytes) {
    if (stopped_)
        return;
    decoder_.feed(bytes);
    // The flag is tested before each message because handling one can stop the intake: refuse()
    // sets it from inside transfer(). Messages that follow a refused CONNECT in the same read are
    // then left undecoded.
    while (!stopped_) {
        codec::DecodeResult result = decoder_.next();
        if (std::holds_alternative<codec::NeedMore>(result))
            return;
        if (auto* error = std::get_if<codec::DecodeError>(&result)) {
            onDecodeError(*error);
            return;
        }
        std::string error;
        // A null packet means that transfer() produced nothing for the observer and put the reason
        // into error. That alone does not end the loop, so the next message is still decoded
        // unless the intake was stopped.
        PacketPtr packet = transfer(std::get<codec::MqttMessage>(result), error);
        if (packet) {
            if (observer_.onNext)
                observer_.onNext(std::move(packet));
        } else {
            report(std::move(error));
        }
    }
}

// Wraps the text in a runtime_error for onError. Without an onError callback the text is dropped,
// so this can be called before receive() has installed an observer.
void MqttEndpoint::report(std::string text) {
    if (observer_.onError) {
        observer_.onError(std::make_exception_ptr(std::runtime_error(std::move(text))));
    }
}

// Picks the farewell by how far the handshake has come. The order of the tests matters: once a
// CONNECT has been taken, a CONNACK refusal is no longer a valid answer, so connectSeen_ is
// checked before the kind of error.
void MqttEndpoint::onDecodeError(const codec::DecodeError& error) {
    using Kind = codec::DecodeErrorKind;
    // Set before the observer is called, so that onBytes takes no more input from here on, even if
    // the callback leads back into the endpoint.
    stopped_ = true;
    report("Decode failure: " + error.toString());
    if (connectSeen_) {
        // After a CONNECT an MQTT 5 client is told why; MQTT 3.x is just closed.
        closeBehindTasks(codec::reasonCodeOf(error.kind));
    } else if (error.kind == Kind::UnacceptableProtocolVersion) {
        // The version is unknown, so the answer takes the 3.1.1 form, which every
        // version reads as a refusal.
        refuse(codec::reason::kRefusedProtocolVersion, codec::MqttVersion::MQTT_3_1_1);
    } else if (error.kind == Kind::IdentifierRejected) {
        // The failed CONNECT never reached transferConnect, so version_ has not been taken from
        // it. That is why the form of the answer is named explicitly in these branches.
        refuse(codec::reason::kRefusedIdentifier, codec::MqttVersion::MQTT_3_1_1);
    } else if (error.type == codec::MessageType::CONNECT &&
               decoder_.version() == codec::MqttVersion::MQTT_5) {
        // Here the decoder had already read the protocol version before it failed, so its
        // version() decides and the client gets the MQTT 5 reason code for the error kind.
        refuse(codec::reasonCodeOf(error.kind), codec::MqttVersion::MQTT_5);
    } else {
        // No refusal is written for the other cases, such as a first message that is not a CONNECT
        // or a malformed MQTT 3.x CONNECT; the connection just closes.
        close();
    }
}

// Answers a CONNECT with a negative CONNACK and ends the intake. The caller passes the form
// because a refusal can come before version_ is known. The packet is not reported here: callers
// report the reason themselves or return it through error.
void MqttEndpoint::refuse(uint8_t returnCode, codec::MqttVersion form) {
    stopped_ = true;
    context_.getLogger().info("write connect ack success  %s %s ", clientId_, clientIp_);
    codec::ConnAckMessage ack;
    ack.reasonCode = returnCode;
    // Close once the refusal is written, so that the client reads it.
    sendThenClose(encode(ack, form));
}

PacketPtr MqttEndpoint::transfer(const codec::MqttMessage& message, std::string& error) {
    // Each packet gets an owning pointer to the endpoint, so the endpoint lives at least as long
    // as the packets that consumers still hold.
    EndpointPtr self = shared_from_this();
    // Read once for the branches below. For the first CONNECT the version is not set yet, which
    // does no harm because transferConnect works from the message's own version.
    const bool mqtt5 = isMqtt5();
    return std::visit(
        [&](const auto& m) -> PacketPtr {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, codec::ConnectMessage>) {
                return transferConnect(m, error);
            } else if constexpr (std::is_same_v<M, codec::PublishMessage>) {
                // The payload is copied, so the packet does not share its bytes with the decoded
                // message. A missing payload becomes an empty buffer, never a null pointer.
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
                // The four acknowledgements share one message struct, and m.type selects the
                // packet class. Their packets hold the reason as a signed byte: 146 becomes -110
                // here, and the cast back to uint8_t on output gives 146 again.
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
                // Property groups are parsed only for MQTT 5. For MQTT 3.x the pair stays empty,
                // which tells consumers that there were no properties to read, as opposed to a
                // group with default values.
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
                // The close is started here, and onBytes still reports the text to the observer
                // afterwards because the return value is null.
                if (mqtt5)
                    closeBehindTasks(codec::reason::kProtocolError);
                return nullptr;
            }
        },
        message);
}

PacketPtr MqttEndpoint::transferConnect(const codec::ConnectMessage& m, std::string& error) {
    if (connectSeen_) {
        // A second CONNECT is a protocol violation: nothing of it is taken over.
        error = "Protocol violation: a second CONNECT on one connection";
        closeBehindTasks(codec::reason::kProtocolError);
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
    session_.setCleanSession(m.cleanSession);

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
    session_.setReceiveMaximum(m.version == codec::MqttVersion::MQTT_5
                                   ? receiveMaximumOf(*properties_)
                                   : uint16_t{0xFFFF});
    if (m.version == codec::MqttVersion::MQTT_5 &&
        properties_->has(codec::prop::kAuthenticationMethod)) {
        // The node offers no extended authentication.
        error = "Bad authentication method: " +
                properties_->getString(codec::prop::kAuthenticationMethod).value_or("");
        refuse(codec::reason::kBadAuthenticationMethod, m.version);
        return nullptr;
    }
    if (m.clientId.empty()) {
        if (m.version != codec::MqttVersion::MQTT_5 && !m.cleanSession) {
            // MQTT 3.x forbids an empty identifier without a clean session.
            error = "Identifier rejected: empty client identifier with clean session 0";
            refuse(codec::reason::kRefusedIdentifier, m.version);
            return nullptr;
        }
        clientId_ = makeClientId();
        session_.setAssignedClientId(true);
    } else {
        clientId_ = m.clientId;
    }

    std::optional<ConnectPair> connectPair;
    std::optional<WillPair> willPair;
    if (m.version == codec::MqttVersion::MQTT_5) {
        connectPair = parserConnectPair(*properties_);
        willPair = parserWillPair(*willProperties_);
    }
    session_.setWillPair(willPair);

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

// Gives the filter as it is stored, plus whether it was shared. Only the share prefix is cut off;
// what follows it, including the group name, stays. Subscribe and unsubscribe both go through
// here, so that their filters match.
std::pair<std::string, bool> MqttEndpoint::storedFilter(const std::string& filter) {
    if (codec::isSharedFilter(filter))
        return {filter.substr(codec::kSharePrefix.size()), true};
    return {filter, false};
}

PacketPtr MqttEndpoint::transferSubscribe(const codec::SubscribeMessage& m) {
    std::vector<SubscribeTopic> topics;
    topics.reserve(m.subscriptions.size());
    // Equal subscriptions (same stored filter and shared flag) collapse into the first.
    std::unordered_set<std::string> seen;
    for (const codec::Subscription& s : m.subscriptions) {
        auto [topic, share] = storedFilter(s.filter);
        // The shared flag is part of the key because a shared filter without its prefix can read
        // the same as a plain filter; without the flag, one of the two would be lost as a
        // duplicate.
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

}  // namespace halvik
