#pragma once
// One client connection as the rest of the node sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvik/api/Async.h"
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
    // The will properties of the accepted CONNECT; none before MQTT 5.
    virtual std::optional<WillPair> getWillPair() const { return std::nullopt; }

    virtual std::string getClientId() const = 0;
    virtual std::string getClientIp() const = 0;
    virtual const config::MqttConfig& getMqttConfig() const = 0;
    virtual bool isMqtt5() const = 0;
    // The clean-session (3.x) or clean-start (5) flag of the accepted CONNECT.
    virtual bool isCleanSession() const = 0;
    // Seconds the session outlives this connection: 0 ends it with the connection,
    // kSessionNeverExpires keeps it for good. Set by CONNECT, changed by DISCONNECT.
    virtual uint32_t sessionExpiry() const = 0;
    virtual void setSessionExpiry(uint32_t seconds) = 0;
    // Whether this connection still owns its client's session.
    virtual SessionGuard& sessionGuard() = 0;
    // The client identifier was made by the node for a CONNECT that sent none.
    virtual bool assignedClientId() const = 0;

    // The endpoint's subscriptions: safe for concurrent add, remove and snapshot.
    virtual std::vector<SubscribeTopic> getSubscribeTopics() const = 0;
    virtual void addSubscribeTopic(const SubscribeTopic& topic) = 0;
    virtual void removeSubscribeTopic(const SubscribeTopic& topic) = 0;

    // The connection's packet tasks, run in arrival order on the "event" pool.
    virtual SerialTasks& packetTasks() = 0;
    // Inbound back-pressure: stop and restart reading the connection.
    virtual void pauseReading() = 0;
    virtual void resumeReading() = 0;

    // The client's outbound session while this connection carries it; null before an
    // accepted CONNECT.
    virtual OutboundSessionPtr outbound() const = 0;
    virtual void setOutbound(OutboundSessionPtr session) = 0;
    // The client's Receive Maximum: how many QoS 1 and 2 copies it takes unacknowledged
    // (MQTT 5); 65535 when it gave none, and on MQTT 3.x.
    virtual uint16_t receiveMaximum() const { return 0xFFFF; }
    // Holds a received QoS 2 PUBLISH in the session's hold. Past the hold's bounds the
    // message is not held and the connection is closed (MQTT 5: after a DISCONNECT).
    virtual Qos2Hold::Result cacheQos2Message(const std::shared_ptr<PublishPacket>& packet) = 0;
    virtual std::shared_ptr<PublishPacket> removeQos2Message(int32_t messageId) = 0;
    // The session's hold; null once the connection's close has let go of it.
    virtual std::shared_ptr<Qos2Hold> qos2Hold() const = 0;
    virtual void setQos2Hold(std::shared_ptr<Qos2Hold> hold) = 0;

    virtual void writeConnectAck(uint8_t returnCode, codec::PropertiesPtr properties,
                                 bool sessionPresent = false) = 0;
    // Writes one PUBLISH as it stands (identifier, QoS, DUP and RETAIN of the packet).
    virtual void writeMessage(const std::shared_ptr<PublishPacket>& packet) = 0;

    // What became of a copy handed to writeCopy().
    enum class CopyResult {
        Sent,     // queued on the connection (its send may still fail)
        Expired,  // its Message Expiry Interval has passed: not sent
        Refused,  // it cannot go to this client (too large, not encodable): not sent
    };
    // For the outbound session, on its executor: writes one copy of a publication
    // with this QoS, identifier and DUP flag. The bytes wait for wakeOutput().
    virtual CopyResult writeCopy(Publication& publication, int32_t qos, int32_t messageId,
                                 bool dup) = 0;
    // Has the connection write what writeCopy() left waiting; once for many copies.
    virtual void wakeOutput() {}
    // The connection's unwritten output is past the bound at which copies wait.
    virtual bool outputBacklogged() const { return false; }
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
