#pragma once
// One accepted client connection: turns the connection's decoded MQTT messages
// into packets (intake) and writes the node's replies and deliveries (output).
//
// Shared through std::shared_ptr. While its connection is open the endpoint
// keeps itself alive; every callback it gives the connection holds it weakly,
// so nothing cycles once the connection has closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "halvik/api/Context.h"
#include "halvik/api/CopyWriter.h"
#include "halvik/api/Endpoint.h"
#include "halvik/codec/FrameDecoder.h"
#include "halvik/codec/Messages.h"
#include "halvik/codec/PublishFrames.h"
#include "halvik/config/InitConfig.h"
#include "halvik/endpoint/MqttClientSession.h"
#include "halvik/endpoint/MqttSessionGuard.h"
#include "halvik/net/Connection.h"
#include "halvik/packet/SubscribeTopic.h"
#include "halvik/sched/SerialTasks.h"

namespace halvik {

class MqttEndpoint final : public Endpoint,
                           public CopyWriter,
                           public std::enable_shared_from_this<MqttEndpoint> {
    struct Key {};

public:
    // Idle time-out of a connection whose CONNECT has been read but not yet accepted.
    static constexpr int64_t kConnectAcceptTimeoutMs = 2000;
    // A last packet before a close (refusing CONNACK, DISCONNECT) waits at most this
    // long to be written, so that a peer that does not read cannot hold the close.
    static constexpr int64_t kLastWordTimeoutMs = 1000;
    // Prefix of the client identifiers the node assigns.
    static constexpr std::string_view kAssignedIdPrefix = "halvik-";
    // Copies refused because the connection was closing are reported once, this long
    // after the first.
    static constexpr std::chrono::seconds kRefusedReportDelay{1};
    // Bounds of the QoS 2 hold: messages (the Receive Maximum announced to MQTT 5
    // clients, or the retransmission window when that is smaller) and bytes.
    static constexpr int32_t kHoldMaxMessages = 100;
    static constexpr size_t kHoldMaxBytes = 16 * 1024 * 1024;

    // Builds the endpoint of a new connection and arms its connect deadline
    // ("connectTimeout" ms from the accept, then close). Nothing has been read yet.
    static std::shared_ptr<MqttEndpoint> create(Context& context,
                                                std::shared_ptr<const config::MqttConfig> config,
                                                std::shared_ptr<net::Connection> connection);

    MqttEndpoint(Key, Context& context, std::shared_ptr<const config::MqttConfig> config,
                 std::shared_ptr<net::Connection> connection);
    ~MqttEndpoint() override;
    MqttEndpoint(const MqttEndpoint&) = delete;
    MqttEndpoint& operator=(const MqttEndpoint&) = delete;

    // Intake.
    void receive(StreamObserver<PacketPtr> observer) override;
    // Converts one decoded message into its packet; null, with `error` set, when the
    // message is refused. Runs on the connection's strand.
    PacketPtr transfer(const codec::MqttMessage& message, std::string& error);

    // Connection life.
    bool isClosed() const override;
    void close() override;
    void closeWithReason(uint8_t reasonCode) override;
    void delayClose();
    void onClose(std::function<void()> callback) override;
    void readIdle(int64_t periodMs, std::function<void()> action) override;

    bool connected() const override { return connected_.load(); }
    void setConnected(bool connected) override { connected_.store(connected); }
    void setClosed(bool closed) override { closed_.store(closed); }
    int32_t getCloseCode() const override { return closeCode_.load(); }
    void setCloseCode(int32_t code) override { closeCode_.store(code); }
    std::optional<WillMessage> getWillMessage() const override;
    void setWillMessage(std::optional<WillMessage> will) override;

    std::string getClientId() const override { return clientId_; }
    std::string getClientIp() const override { return clientIp_; }
    const config::MqttConfig& getMqttConfig() const override { return *config_; }
    bool isMqtt5() const override { return version_ == codec::MqttVersion::MQTT_5; }
    MqttClientSession& session() override { return session_; }
    std::optional<codec::MqttVersion> version() const { return version_; }
    const ProxyMessagePtr& proxyMessage() const { return proxyMessage_; }
    // The CONNECT's property sets; null before a CONNECT.
    const codec::PropertiesPtr& properties() const { return properties_; }
    const codec::PropertiesPtr& willProperties() const { return willProperties_; }

    std::vector<SubscribeTopic> getSubscribeTopics() const override;
    void addSubscribeTopic(const SubscribeTopic& topic) override;
    void removeSubscribeTopic(const SubscribeTopic& topic) override;

    SerialTasks& packetTasks() override { return tasks_; }

    // Output.
    OutboundSessionPtr outbound() const override;
    void setOutbound(OutboundSessionPtr session) override;
    Qos2Hold::Result cacheQos2Message(const std::shared_ptr<PublishPacket>& packet) override;
    std::shared_ptr<PublishPacket> removeQos2Message(int32_t messageId) override;

    void writeConnectAck(uint8_t returnCode, codec::PropertiesPtr properties,
                         bool sessionPresent = false) override;
    void writeMessage(const std::shared_ptr<PublishPacket>& packet) override;
    void writePublishAck(int32_t messageId, uint8_t reason,
                         codec::PropertiesPtr properties) override;
    void writePublishRec(const std::shared_ptr<PublishRecPacket>& packet) override;
    void writePublishRel(const std::shared_ptr<PublishRelPacket>& packet) override;
    void writePublishComp(const PublishCompPacket& packet) override;
    void writeSubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                     codec::PropertiesPtr properties) override;
    void writeUnsubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                       codec::PropertiesPtr properties) override;
    void writePong() override;

    // Copies of the outbound session (CopyWriter).
    CopyWriter& copyWriter() override { return *this; }
    CopyResult writeCopy(Publication& publication, int32_t qos, int32_t messageId,
                         bool dup) override;
    void wakeOutput() override;
    bool outputBacklogged() const override;

    // Registers the retransmission of a packet this endpoint is about to queue.
    void doRetry(const PacketPtr& packet);
    // Encodes and queues one message, fire-and-forget.
    void sendObject(const codec::MqttMessage& message);

    // MQTT 5 property getters: the first value of the identifier, or 0 / absent.
    static int32_t getInt(const codec::MqttProperties& properties, uint8_t id);
    static std::optional<std::string> getString(const codec::MqttProperties& properties,
                                                uint8_t id);
    static SharedBytes getBytes(const codec::MqttProperties& properties, uint8_t id);

    // The MQTT 5 property groups of received messages.
    static ConnectPair parserConnectPair(const codec::MqttProperties& properties);
    static WillPair parserWillPair(const codec::MqttProperties& properties);
    static PublishPair parserPublishPair(const codec::PublishMessage& message);
    static AckPair parserAckPair(const codec::PubAckMessage& message);
    static SubPair parserSubscribePair(const codec::SubscribeMessage& message);
    static UnSubPair parserUnSubscribePair(const codec::UnsubscribeMessage& message);
    static DisconnectPair parserDisconnectPair(const codec::DisconnectMessage& message);
    static AuthPair parserAuthPair(const codec::AuthMessage& message);

    // A filter as stored and whether it is shared: "$share/" at its start marks a
    // shared filter, stored without that prefix.
    static std::pair<std::string, bool> storedFilter(const std::string& filter);

private:
    void init();
    void onBytes(std::span<const uint8_t> bytes);
    void onDecodeError(const codec::DecodeError& error);
    void report(std::string text);
    // Sends a CONNACK refusal in the given form, then closes the connection.
    void refuse(uint8_t returnCode, codec::MqttVersion form);
    // Stops the intake; closes with the reason once the packets already read are handled.
    void closeBehindTasks(uint8_t reasonCode);
    // Stops the intake and closes once `bytes` are written (or kLastWordTimeoutMs passed).
    void sendThenClose(std::shared_ptr<const std::vector<uint8_t>> bytes);

    PacketPtr transferConnect(const codec::ConnectMessage& m, std::string& error);
    PacketPtr transferSubscribe(const codec::SubscribeMessage& m);
    PacketPtr transferUnsubscribe(const codec::UnsubscribeMessage& m);

    codec::MqttVersion wireVersion() const {
        return version_.value_or(codec::MqttVersion::MQTT_3_1_1);
    }
    // Encodes in this connection's form; null when the message cannot be encoded.
    std::shared_ptr<const std::vector<uint8_t>> encode(const codec::MqttMessage& message,
                                                       codec::MqttVersion form) const;
    void send(const codec::MqttMessage& message);
    template <typename P>
    void retryStep(const std::shared_ptr<P>& packet);
    // Counts a copy whose send was refused or failed because the connection was
    // closing; one SEVERE line reports them all.
    void countRefusedCopy();

    Context& context_;
    const std::shared_ptr<const config::MqttConfig> config_;
    const std::shared_ptr<net::Connection> connection_;

    std::atomic<int32_t> closeCode_{0};
    std::atomic<bool> disconnecting_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> closed_{true};

    mutable std::mutex willMutex_;
    std::unique_ptr<const WillMessage> willMessage_;  // most connections have none

    // Identity, written on the strand by the CONNECT conversion before its packet is
    // handed on; the hand-over makes it visible to the packet tasks.
    std::string clientId_;
    std::string clientIp_;
    std::optional<codec::MqttVersion> version_;
    codec::PropertiesPtr properties_;
    codec::PropertiesPtr willProperties_;
    // The client's MQTT 5 Maximum Packet Size; 0 for none.
    std::atomic<uint32_t> maxPacketSize_{0};
    ProxyMessagePtr proxyMessage_;

    std::atomic<bool> wakePending_{false};  // copies written wait for wakeOutput()
    std::atomic<uint64_t> refusedCopies_{0};

    MqttSessionGuard sessionGuard_;
    MqttClientSession session_;

    std::atomic<OutboundSessionPtr> outbound_;

    // Hashed, so that adding or removing one costs the same however many there are.
    mutable std::mutex topicsMutex_;
    std::unordered_set<SubscribeTopic, SubscribeTopicHash> subscribeTopics_;

    SerialTasks tasks_;

    // Strand-only intake state.
    codec::FrameDecoder decoder_;
    StreamObserver<PacketPtr> observer_;
    bool connectSeen_ = false;
    bool stopped_ = false;

    // Keeps the endpoint alive until its connection has closed.
    std::shared_ptr<MqttEndpoint> self_;
};

}  // namespace halvik
