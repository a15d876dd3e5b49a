// MqttEndpoint's output: encoding and sending, the write operations, the copies of
// a fan-out, and the registration of retransmissions.
#include "halvik/endpoint/MqttEndpoint.h"

#include <boost/asio/steady_timer.hpp>

#include "halvik/codec/Encoder.h"
#include "halvik/codec/ReasonCodes.h"
#include "halvik/log/Logger.h"
#include "halvik/retry/RetryManager.h"
#include "halvik/retry/RetryTask.h"

namespace halvik {

namespace {

// The SEVERE line of a PUBLISH that was not sent.
void logWriteError(log::Logger& logger, const PublishPacket& packet) {
    // Checked before the line is built, since turning a large payload into hexadecimal text is
    // costly when nobody will see it.
    if (!logger.enabled(log::Level::Severe))
        return;
    const EndpointPtr& named = packet.endpoint();
    logger.printError(log::fillPattern("write error success  %s  %s  %s %d %s",
                                       named ? named->getClientId() : std::string(),
                                       named ? named->getClientIp() : std::string(),
                                       log::qosText(packet.getQos()), packet.messageId(),
                                       hexText(packet.getPayload())),
                      "PUBLISH not sent");
}

// The properties a copy carries to an MQTT 5 subscriber: the publication's own, with
// the Message Expiry Interval left; never a Topic Alias.
codec::PropertiesPtr copyProperties(const PublishPair& pair, std::optional<uint32_t> expiry) {
    using namespace codec::prop;
    // With nothing to carry, the common empty set is used and no new one is built. A payload
    // format indicator of 0 counts as absent, because parserPublishPair also yields 0 for a
    // missing property and the protocol gives both the same meaning.
    if (pair.payloadFormatIndicator == 0 && !expiry && !pair.contentType && !pair.responseTopic &&
        !pair.correlationData && pair.userProperty.empty())
        return codec::MqttProperties::empty();
    auto props = codec::MqttProperties::create();
    if (pair.payloadFormatIndicator != 0)
        props->addInt(kPayloadFormatIndicator, static_cast<uint8_t>(pair.payloadFormatIndicator));
    // The remaining time is sent, not the publisher's original interval: a message with 60 seconds
    // that waited 15 goes out with 45. writeCopy has already dropped copies with 0 left.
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

// A PUBREC or PUBREL of a QoS 2 flow, from its packet.
template <typename P>
codec::PubAckMessage qos2Step(codec::MessageType type, const P& packet) {
    codec::PubAckMessage step;
    step.type = type;
    step.packetId = packet.messageId();
    // Packets hold the reason as a signed byte, so -110 has to become 146 again for the wire.
    step.reasonCode = static_cast<uint8_t>(packet.getReason());
    step.properties = packet.getMqttProperties();
    return step;
}

}  // namespace

// Encodes into a fresh shared buffer, or returns null when the encoder rejects the message. The
// form is a parameter because refuse() may have to answer in a version other than the endpoint's
// own.
std::shared_ptr<const std::vector<uint8_t>> MqttEndpoint::encode(const codec::MqttMessage& message,
                                                                 codec::MqttVersion form) const {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (!codec::encode(message, form, *bytes))
        return nullptr;
    return bytes;
}

void MqttEndpoint::send(const codec::MqttMessage& message) {
    auto bytes = encode(message, wireVersion());
    // A message that cannot be encoded is not queued, so no partial bytes reach the client.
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
    // Only MQTT 5 has properties in a CONNACK; for older clients they are left out.
    if (isMqtt5() && properties)
        ack.properties = std::move(properties);
    send(ack);
}

void MqttEndpoint::writePong() {
    context_.getLogger().info("write pong success  %s %s  ", clientId_, clientIp_);
    sendObject(codec::PingRespMessage{});
}

// No retransmission is registered for a PUBACK, because the client does not acknowledge it; if it
// gets lost, the client sends its PUBLISH again.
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
    // The message is built before retryStep, which hands the packet to the retry manager, and sent
    // after it.
    codec::PubAckMessage rec = qos2Step(codec::MessageType::PUBREC, *packet);
    retryStep(packet);
    send(rec);
}

void MqttEndpoint::writePublishRel(const std::shared_ptr<PublishRelPacket>& packet) {
    context_.getLogger().info("write pub rel success  %s %s %d ", clientId_, clientIp_,
                              packet->messageId());
    codec::PubAckMessage rel = qos2Step(codec::MessageType::PUBREL, *packet);
    retryStep(packet);
    send(rel);
}

// PUBCOMP ends the QoS 2 flow and nothing answers it, so, unlike PUBREC and PUBREL, it goes out
// without a registration.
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
        // Keeps the low byte, so a reason held as a signed value works too: -121 becomes 135. An
        // MQTT 5 client gets 135, while an MQTT 3.x client gets the single failure code, 128.
        // Granted QoS values lie below that and pass unchanged.
        auto code = static_cast<uint8_t>(r & 0xFF);
        // MQTT 3.x knows one failure code.
        if (!mqtt5 && code >= codec::reason::kSubAckFailure)
            code = codec::reason::kSubAckFailure;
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
    // An MQTT 3.x UNSUBACK consists of the packet identifier alone, so the reasons are used only
    // for MQTT 5.
    if (isMqtt5()) {
        ack.reasonCodes.reserve(reasons.size());
        for (int32_t r : reasons)
            ack.reasonCodes.push_back(static_cast<uint8_t>(r & 0xFF));
    }
    sendObject(ack);
}

// Sends a single copy: the frame cache lives for this call only, and without a list of held wakes
// the frame takes the direct sendBytes path.
void MqttEndpoint::writeMessage(const std::shared_ptr<PublishPacket>& packet) {
    codec::PublishFrames frames;
    writeCopy(packet, frames, nullptr);
}

// Sends one copy of a publication to this client. The caller passes the same frames object for the
// copies of one fan-out, so that equal copies share their encoding. Topic and payload are not in
// the key, so a frames object must not be carried over to another publication.
void MqttEndpoint::writeCopy(const std::shared_ptr<PublishPacket>& packet,
                             codec::PublishFrames& frames, HeldWakes* held) {
    // A slow consumer's QoS 0 copies are dropped once its output is far behind.
    if (packet->getQos() == 0 && connection_->queuedBytes() > net::kSoftOutputLimit) {
        countDroppedCopy();
        return;
    }
    // A copy whose Message Expiry Interval has passed is not sent.
    const std::optional<uint32_t> expiry = packet->remainingExpiry(nowMillis());
    // Only a present value of 0 means expired. An empty optional compares unequal to 0, so a
    // message without an interval is sent.
    if (expiry == 0u) {
        discardCopy(*packet);
        return;
    }
    // The publication may come from an MQTT 3.x client and then has no pair, or this subscriber
    // may speak MQTT 3.x; in both cases the copy carries no properties.
    const bool withProperties = isMqtt5() && packet->getPair();
    // The key has to hold whatever changes the encoded bytes from copy to copy. The expiry counts
    // only when properties are written; otherwise copies that differ just in remaining time would
    // be encoded separately for nothing. The packet identifier is left out because patchId sets it
    // per copy.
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
    // Three reasons not to send: no frame, an identifier outside 0 to 65535 on a QoS 1 or 2 copy,
    // or a frame above the client's limit. With a limit of 1024, a frame of 1024 bytes goes out
    // and one of 1025 does not. This comes before retryStep, so a copy that cannot be sent is not
    // registered either.
    if (frame.empty() || badId || (limit > 0 && frame.size() > limit)) {
        logWriteError(context_.getLogger(), *packet);
        discardCopy(*packet);
        return;
    }
    codec::PublishFrames::patchId(frame, static_cast<uint16_t>(id));
    // Registered before it is queued, so that no acknowledgement can come first.
    retryStep(packet);
    log::Logger* logger = &context_.getLogger();
    // Runs when the write has ended. It owns the packet, so the data for the log line still
    // exists, but it holds the logger as a plain pointer, so the logger has to outlive pending
    // writes.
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
            named ? named->getClientIp() : std::string(), log::qosText(packet->getQos()),
            packet->messageId(), hexText(packet->getPayload())));
    };
    // The connection copies the frame; the next copy of the fan-out rewrites it.
    if (!held) {
        connection_->sendBytes(frame, std::move(done));
    } else if (connection_->sendHeld(frame, std::move(done))) {
        // The frame is queued but the connection still needs waking, which is left to the caller:
        // it has to run the collected functions after the fan-out. The entry holds the connection
        // and not the endpoint.
        held->push_back([connection = connection_] { connection->wake(); });
    }
}

// Cleans up the retry state of a copy that will not be sent, depending on whether it was
// registered before.
void MqttEndpoint::discardCopy(PublishPacket& packet) {
    // A flag that is still set means retryStep has not run, since it clears the flag before
    // registering. There is no task to cancel, and clearing the flag keeps one from being made
    // later.
    if (packet.isRetry()) {
        packet.setRetry(false);
        return;
    }
    // A resend: its retransmission ends here.
    const EndpointPtr& named = packet.endpoint();
    // The key must be built from the same three parts as in doRetry, or the cancellation would
    // miss the task. QoS 0 copies have no retransmission to end.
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
    // Cleared before the registration, so that a later write of the same packet only sends it and
    // does not register a second task.
    packet->setRetry(false);
    doRetry(packet);
}

void MqttEndpoint::doRetry(const PacketPtr& packet) {
    // Client identifier and retry settings come from the packet's own endpoint. A packet without
    // one cannot be keyed and is sent without retransmission.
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

// Turns a burst of drops into one log line. fetch_add returns the old value, so only the caller
// that sees 0 starts a timer: 500 drops within the period give one line with 500 copies.
void MqttEndpoint::countDroppedCopy() {
    // The first drop of a second arms the report; the others only count.
    if (droppedCopies_.fetch_add(1) != 0)
        return;
    auto timer =
        std::make_shared<boost::asio::steady_timer>(connection_->executor(), kDropReportPeriod);
    // The handler holds the timer, which would otherwise be destroyed on return and cancel its own
    // wait, and the endpoint, whose counter it reads.
    timer->async_wait([timer, self = shared_from_this()](boost::system::error_code) {
        // Resetting the counter also lets the next drop arm a new timer. It therefore has to
        // happen before the log level is tested: a return with the count still above 0 would keep
        // later drops from ever being reported.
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
        // Returns 0 when no identifier is free, which cannot be mistaken for a real one because
        // MQTT does not allow 0. The counter then stays as it was.
        const int32_t next = manager.nextFreeId(clientId_, current);
        if (next == 0)
            return 0;
        // Concurrent callers each move the counter on, so they get distinct identifiers.
        if (messageIdCounter_.compare_exchange_weak(current, next))
            return next;
    }
}

}  // namespace halvik
