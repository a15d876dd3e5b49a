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

// The properties a copy carries to an MQTT 5 subscriber: the publication's own, with
// the Message Expiry Interval left; never a Topic Alias.
codec::PropertiesPtr copyProperties(const PublishPair& pair, std::optional<uint32_t> expiry) {
    using namespace codec::prop;
    // The expiry tested here is the time left, as worked out by writeCopy. It is never 0, because
    // writeCopy returns Expired before it asks for properties.
    if (pair.payloadFormatIndicator == 0 && !expiry && !pair.contentType && !pair.responseTopic &&
        !pair.correlationData && pair.userProperty.empty())
        return codec::MqttProperties::empty();
    auto props = codec::MqttProperties::create();
    // An indicator of 0 is left off the wire, since in MQTT 5 a missing indicator and 0 mean the
    // same: unspecified bytes.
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
    // MQTT 5 lets a user property name occur more than once and gives the order meaning, so the
    // pairs are added one by one as they stand.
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
    step.reasonCode = static_cast<uint8_t>(packet.getReason());
    step.properties = packet.getMqttProperties();
    return step;
}

}  // namespace

// Returns null when the encoder refuses the message. The buffer is shared so that the connection
// can go on holding it after the caller has returned.
std::shared_ptr<const std::vector<uint8_t>> MqttEndpoint::encode(const codec::MqttMessage& message,
                                                                 codec::MqttVersion form) const {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (!codec::encode(message, form, *bytes))
        return nullptr;
    return bytes;
}

// A message that cannot be encoded ends here: nothing reaches the connection, and the caller gets
// no result to test.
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
    // A CONNACK has room for properties only from MQTT 5 on, so what a caller passes for an older
    // client is dropped here.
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
    // The fields are taken over before retryStep hands the packet to the retry manager, so the
    // send does not read the packet again.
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

// PUBCOMP ends the QoS 2 exchange and is itself not acknowledged. It is therefore sent without
// retryStep, unlike PUBREC and PUBREL.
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
        // A code is one byte on the wire, so the low byte is kept: 0x187 becomes 0x87. The codes
        // stay in the order of the reasons, because the client matches them to its topic filters
        // by position.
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
    // An UNSUBACK before MQTT 5 has no payload, so for those clients the reasons are ignored and
    // the list stays empty.
    if (isMqtt5()) {
        ack.reasonCodes.reserve(reasons.size());
        for (int32_t r : reasons)
            ack.reasonCodes.push_back(static_cast<uint8_t>(r & 0xFF));
    }
    sendObject(ack);
}

void MqttEndpoint::writeMessage(const std::shared_ptr<PublishPacket>& packet) {
    // A single send goes down the same path as a fan-out copy, through a publication of its own.
    // writeCopy at most notes that a wake is due, so wakeOutput has to follow.
    Publication publication(packet, packet->isRetain());
    (void)writeCopy(publication, packet->getQos(), packet->messageId(), packet->isDup());
    wakeOutput();
}

// Queues one copy of the publication for this client. The frame comes from the publication under a
// key, gets this copy's identifier, and goes to the connection. A caller must run wakeOutput after
// its last copy. Sent means handed to the connection; a later refusal arrives through the
// completion.
CopyWriter::CopyResult MqttEndpoint::writeCopy(Publication& publication, int32_t qos,
                                               int32_t messageId, bool dup) {
    const PublishPacket& packet = publication.packet();
    // A copy whose Message Expiry Interval has passed is not sent.
    const std::optional<uint32_t> expiry = packet.remainingExpiry(nowMillis());
    // A publication without an expiry gives an empty optional, which does not equal 0 and so
    // passes.
    if (expiry == 0u)
        return CopyResult::Expired;
    const bool withProperties = isMqtt5() && packet.getPair();
    // The key holds what makes the bytes of two copies differ, apart from the identifier. The
    // expiry counts only when properties are written: copies with 30 and then 29 left share a key
    // for MQTT 3.x clients but not for MQTT 5 ones.
    const codec::PublishFrames::Key key{wireVersion(),
                                        static_cast<uint8_t>(qos),
                                        dup,
                                        publication.retain(),
                                        withProperties,
                                        withProperties ? expiry : std::nullopt};
    // QoS 1 and 2 need an identifier from 1 to 65535. Without this test the 16-bit cast below
    // would turn 65536 into 0, which MQTT forbids. QoS 0 carries no identifier, so its value is
    // not checked.
    const bool badId = qos > 0 && (messageId < 1 || messageId > 0xFFFF);
    const uint32_t limit = maxPacketSize_.load();
    log::Logger* logger = &context_.getLogger();
    // The completion logs the delivery; without Info it only counts a refusal.
    std::function<void(bool)> done;
    if (logger->enabled(log::Level::Info)) {
        // The completion may run after this call has returned, so it holds the endpoint and the
        // payload by shared pointer. The logger is held by plain pointer and must outlive pending
        // sends. The payload is turned into hex only after a successful send.
        done = [self = shared_from_this(), logger, qos, messageId,
                payload = packet.getPayload()](bool ok) {
            if (!ok)
                return self->countRefusedCopy();
            logger->printInfo(log::fillPattern("write pub success  %s %s %s %d %s ",
                                               self->clientId_, self->clientIp_, log::qosText(qos),
                                               messageId, hexText(payload)));
        };
    } else {
        done = [self = shared_from_this()](bool ok) {
            if (!ok)
                self->countRefusedCopy();
        };
    }
    bool wake = false;
    // A bad identifier stops the expression here, before a frame is asked for.
    const bool sent = !badId && publication.withFrames([&](codec::PublishFrames& frames) {
        std::span<uint8_t> frame = frames.get(key, [&] {
            // Everything below comes from the key or from the publication itself, so the frame
            // fits each copy with an equal key. A new field that depends on the client has to be
            // added to the key as well.
            codec::PublishMessage publish;
            publish.dup = key.dup;
            publish.qos = key.qos;
            publish.retain = key.retain;
            publish.topic = packet.getTopic();
            publish.packetId = qos > 0 ? 0 : -1;  // each copy writes its own
            if (withProperties)
                publish.properties = copyProperties(*packet.getPair(), expiry);
            // A missing payload is encoded as one of zero length, which MQTT allows.
            publish.payload =
                packet.getPayload() ? packet.getPayload() : std::make_shared<const Bytes>();
            return publish;
        });
        // The limit belongs to the client, not to the frame, so it is tested for each copy: a
        // frame of 1200 bytes passes with a limit of 1200 or of 0, which means none, and is
        // refused with 1000.
        if (frame.empty() || (limit > 0 && frame.size() > limit))
            return false;
        codec::PublishFrames::patchId(frame, static_cast<uint16_t>(messageId));
        // The connection copies the frame; the next copy rewrites its identifier.
        wake = connection_->sendHeld(frame, std::move(done));
        return true;
    });
    // The completion was not handed over on these paths and will not run, so the refusal is logged
    // here and does not enter the count of refused copies.
    if (!sent) {
        if (logger->enabled(log::Level::Severe))
            logger->printError(
                log::fillPattern("write error success  %s  %s  %s %d %s", clientId_, clientIp_,
                                 log::qosText(qos), messageId, hexText(packet.getPayload())),
                "PUBLISH not sendable to this client");
        return CopyResult::Refused;
    }
    // The flag is set but not cleared here, so a copy that needs no wake leaves the request of an
    // earlier one standing.
    if (wake)
        wakePending_.store(true);
    return CopyResult::Sent;
}

void MqttEndpoint::wakeOutput() {
    // The exchange lets one caller through, so a run of copies costs one wake. The flag is cleared
    // before the wake: a copy that sets it in between asks for another one, and its request is not
    // lost.
    if (wakePending_.exchange(false))
        connection_->wake();
}

bool MqttEndpoint::outputBacklogged() const {
    // This only reports. writeCopy queues regardless, so a caller that wants to hold back has to
    // ask first.
    return connection_->queuedBytes() > net::kSoftOutputLimit;
}

// Runs before the packet is queued: an acknowledgement can then never come before the
// registration that it cancels.
template <typename P>
void MqttEndpoint::retryStep(const std::shared_ptr<P>& packet) {
    if (!packet->isRetry())
        return;
    // Clearing the flag first means that a later write of the same packet object returns at the
    // test above and is not registered twice.
    packet->setRetry(false);
    doRetry(packet);
}

void MqttEndpoint::doRetry(const PacketPtr& packet) {
    // The client identifier and the retry settings come from the endpoint the packet names, not
    // from this one. A packet that names none is not registered.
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

void MqttEndpoint::countRefusedCopy() {
    // The first refusal arms the report; later ones only count.
    if (refusedCopies_.fetch_add(1) != 0)
        return;
    // If 500 copies are refused within the delay, the first finds 0 and starts this timer, the
    // other 499 only add to the count, and one line reports 500.
    auto timer =
        std::make_shared<boost::asio::steady_timer>(connection_->executor(), kRefusedReportDelay);
    // The handler holds the timer itself; otherwise the timer would be destroyed when this
    // function returns, and the wait would be cancelled.
    timer->async_wait([timer, self = shared_from_this()](boost::system::error_code) {
        // Taking the count back to 0 lets the next refusal start a new timer. It comes before the
        // level test, so reporting can start afresh even when this line is not logged.
        const uint64_t n = self->refusedCopies_.exchange(0);
        log::Logger& logger = self->context_.getLogger();
        if (n == 0 || !logger.enabled(log::Level::Severe))
            return;
        logger.printError(log::fillPattern("write error closed  %s  %s  %d copies", self->clientId_,
                                           self->clientIp_, n),
                          "connection closing");
    });
}

}  // namespace halvik
