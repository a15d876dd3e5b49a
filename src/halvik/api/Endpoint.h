#pragma once
// One client connection as the rest of the node sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvik/api/Async.h"
#include "halvik/api/ClientSession.h"
#include "halvik/api/CopyWriter.h"
#include "halvik/api/OutboundSession.h"
#include "halvik/api/Session.h"
#include "halvik/codec/MqttProperties.h"
#include "halvik/packet/Packet.h"

namespace halvik {

namespace config {
class MqttConfig;
}
class SerialTasks;

class Endpoint {
public:
    virtual ~Endpoint() = default;

    // The connection's packets, one per decoded wire message, in arrival order.
    virtual void receive(StreamObserver<PacketPtr> observer) = 0;

    // Marked closed, or the connection is no longer active.
    virtual bool isClosed() const = 0;
    virtual void close() = 0;
    // Ends the connection over a fault of the client: on MQTT 5 a DISCONNECT with
    // this reason code goes out first (0x82 protocol error, 0x93 receive maximum
    // exceeded, ...); on MQTT 3.x the connection just closes. Any thread.
    virtual void closeWithReason(uint8_t reasonCode) {
        (void)reasonCode;
        close();
    }
    // Runs once the connection has closed (at once when it already has).
    virtual void onClose(std::function<void()> callback) = 0;
    // Replaces the read-idle detector; a period of 0 or less switches it off.
    virtual void readIdle(int64_t periodMs, std::function<void()> action) = 0;

    virtual bool connected() const = 0;
    virtual void setConnected(bool connected) = 0;
    virtual void setClosed(bool closed) = 0;
    virtual int32_t getCloseCode() const = 0;
    virtual void setCloseCode(int32_t code) = 0;
    virtual std::optional<WillMessage> getWillMessage() const = 0;
    virtual void setWillMessage(std::optional<WillMessage> will) = 0;

    virtual std::string getClientId() const = 0;
    virtual std::string getClientIp() const = 0;
    virtual const config::MqttConfig& getMqttConfig() const = 0;
    virtual bool isMqtt5() const = 0;
    // The client's session as this connection holds it: the accepted CONNECT's facts,
    // the session expiry, the session guard and the QoS 2 hold.
    virtual ClientSession& session() = 0;

    // The endpoint's subscriptions: safe for concurrent add, remove and snapshot.
    virtual std::vector<SubscribeTopic> getSubscribeTopics() const = 0;
    virtual void addSubscribeTopic(const SubscribeTopic& topic) = 0;
    virtual void removeSubscribeTopic(const SubscribeTopic& topic) = 0;

    // The connection's packet tasks, run in arrival order on the "event" pool. The
    // queue pauses and resumes reading the connection itself.
    virtual SerialTasks& packetTasks() = 0;

    // The client's outbound session while this connection carries it; null before an
    // accepted CONNECT.
    virtual OutboundSessionPtr outbound() const = 0;
    virtual void setOutbound(OutboundSessionPtr session) = 0;
    // How the outbound session writes its copies to this connection.
    virtual CopyWriter& copyWriter() = 0;
    // Holds a received QoS 2 PUBLISH in the session's hold. Past the hold's bounds the
    // message is not held and the connection is closed (MQTT 5: after a DISCONNECT).
    virtual Qos2Hold::Result cacheQos2Message(const std::shared_ptr<PublishPacket>& packet) = 0;
    virtual std::shared_ptr<PublishPacket> removeQos2Message(int32_t messageId) = 0;

    virtual void writeConnectAck(uint8_t returnCode, codec::PropertiesPtr properties,
                                 bool sessionPresent = false) = 0;
    // Writes one PUBLISH as it stands (identifier, QoS, DUP and RETAIN of the packet).
    virtual void writeMessage(const std::shared_ptr<PublishPacket>& packet) = 0;
    virtual void writePublishAck(int32_t messageId, uint8_t reason,
                                 codec::PropertiesPtr properties) = 0;
    virtual void writePublishRec(const std::shared_ptr<PublishRecPacket>& packet) = 0;
    virtual void writePublishRel(const std::shared_ptr<PublishRelPacket>& packet) = 0;
    virtual void writePublishComp(const PublishCompPacket& packet) = 0;
    virtual void writeSubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                             codec::PropertiesPtr properties) = 0;
    virtual void writeUnsubAck(int32_t messageId, const std::vector<int32_t>& reasons,
                               codec::PropertiesPtr properties) = 0;
    virtual void writePong() = 0;
};

}  // namespace halvik
