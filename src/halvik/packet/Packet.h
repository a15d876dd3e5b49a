/*
 * Carries what a client sent, or the news that its connection closed, to the code that acts on it.
 * A packet travels as a PacketPtr; kind() tells what it is and packetAs() gives back the concrete
 * type. Value packets take their data in the constructor and expose it through const accessors and
 * tie(), with kFields naming the same components in the same order. PublishPacket and FlowPacket
 * have setters instead and no tie(). For flows with acknowledgements, messageId() and optCode()
 * together name the exchange. Several packets read the presence of their property group as the
 * sign of an MQTT 5 connection.
 */
#pragma once
// The node's packets: one per decoded client-to-server control packet of a
// connection, plus the close event. Nine kinds are immutable values; PUBLISH,
// PUBREC and PUBREL are mutable objects with identity equality, since the node
// writes the same object again from its retransmission timer.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvik/codec/MqttProperties.h"
#include "halvik/codec/MqttVersion.h"
#include "halvik/packet/SubscribeTopic.h"
#include "halvik/packet/msg/WillMessage.h"
#include "halvik/packet/pair/Pairs.h"
#include "halvik/util/Record.h"

namespace halvik {

// Forward declarations are enough because packets only hold and pass pointers to these types. Code
// that calls into an endpoint has to include its definition itself.
class Endpoint;
class ProxyMessage;
using EndpointPtr = std::shared_ptr<Endpoint>;
using ProxyMessagePtr = std::shared_ptr<const ProxyMessage>;

// Endpoints and PROXY data compare, hash and print by identity.
std::string toText(const EndpointPtr& e);
int32_t hashOf(const EndpointPtr& e);
std::string toText(const ProxyMessagePtr& p);
int32_t hashOf(const ProxyMessagePtr& p);

// Each value belongs to one concrete packet class, which is what makes the kind test in packetAs()
// sufficient for a static cast. Two classes reporting the same kind would break that.
enum class PacketKind {
    Connect,
    Publish,
    PublishAck,
    PublishRec,
    PublishRel,
    PublishComp,
    Subscribe,
    Unsubscribe,
    Ping,
    Disconnect,
    Auth,
    Close,
};

class Packet {
public:
    // Virtual because packets are handled through the base class, and the derived members
    // (strings, vectors, shared pointers) must be released with them.
    virtual ~Packet() = default;
    virtual PacketKind kind() const = 0;
    virtual const EndpointPtr& endpoint() const = 0;
    // Kinds without a packet identifier, such as CONNECT, PINGREQ and the close event, keep this
    // 0. MQTT does not allow 0 as an identifier, so it cannot be mistaken for a real one.
    virtual int32_t messageId() const { return 0; }
    // The message-id space: 0 for flows the node starts, 1 for its PUBREC.
    virtual int32_t optCode() const { return 0; }
};

using PacketPtr = std::shared_ptr<Packet>;

// The shared empty set for MQTT 3.x, a new one for MQTT 5.
codec::PropertiesPtr replyProperties(bool mqtt5);

// Credentials of a CONNECT; present when either flag was set.
struct ConnectUserDetail : Record<ConnectUserDetail> {
    // May be absent while a password is there, and the other way round, so the presence of a
    // ConnectUserDetail does not promise a username.
    std::optional<std::string> username;
    SharedBytes password;

    ConnectUserDetail() = default;
    ConnectUserDetail(std::optional<std::string> user, SharedBytes pass)
        : username(std::move(user)), password(std::move(pass)) {}

    static constexpr std::string_view kName = "ConnectUserDetail";
    static constexpr std::array<std::string_view, 2> kFields{"username", "password"};
    // A tuple of references into this object, not of copies, so it must not outlive the object.
    // Its order is that of kFields: a new component goes into both at the same position, and the
    // array size grows with it. The same holds for the other tie() and kFields pairs.
    auto tie() const { return std::tie(username, password); }
};

// Value packets share this shape: components, accessors, Record equality/hash/text.
template <typename D, PacketKind K>
class ValuePacket : public Packet, public Record<D> {
public:
    // K is fixed for the class, so kind() on an object and kKind on its type agree. packetAs()
    // compares the two.
    PacketKind kind() const override { return K; }
    static constexpr PacketKind kKind = K;
};

class ConnectPacket final : public ValuePacket<ConnectPacket, PacketKind::Connect> {
public:
    // Arguments are taken by value and moved into the members, so a caller that moves them in
    // avoids copying strings and reference counts. Nothing is checked here: a willPair without a
    // willMessage would be stored as it comes, so the caller has to pass a consistent set.
    ConnectPacket(EndpointPtr endpoint, std::optional<ConnectUserDetail> connectUserDetail,
                  std::optional<WillMessage> willMessage, bool cleanSession,
                  codec::MqttVersion version, int32_t keepalive, int64_t timestamp,
                  std::optional<ConnectPair> connectPair, ProxyMessagePtr proxyMessage,
                  std::optional<WillPair> willPair)
        : endpoint_(std::move(endpoint)),
          connectUserDetail_(std::move(connectUserDetail)),
          willMessage_(std::move(willMessage)),
          cleanSession_(cleanSession),
          version_(version),
          keepalive_(keepalive),
          timestamp_(timestamp),
          connectPair_(std::move(connectPair)),
          proxyMessage_(std::move(proxyMessage)),
          willPair_(std::move(willPair)) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    const std::optional<ConnectUserDetail>& connectUserDetail() const { return connectUserDetail_; }
    const std::optional<WillMessage>& willMessage() const { return willMessage_; }
    bool cleanSession() const { return cleanSession_; }
    codec::MqttVersion version() const { return version_; }
    int32_t keepalive() const { return keepalive_; }
    int64_t timestamp() const { return timestamp_; }
    const std::optional<ConnectPair>& connectPair() const { return connectPair_; }
    const ProxyMessagePtr& proxyMessage() const { return proxyMessage_; }
    // The will's MQTT 5 properties travel apart from the WillMessage itself.
    // PublishPair::fromWill() turns them into the properties of a publication.
    const std::optional<WillPair>& willPair() const { return willPair_; }
    // Absent (null) for an MQTT 5 endpoint, else the shared empty set.
    codec::PropertiesPtr getMqttProperties() const;

    static constexpr std::string_view kName = "ConnectPacket";
    static constexpr std::array<std::string_view, 10> kFields{
        "endpoint",  "connectUserDetail", "willMessage", "cleanSession", "version",
        "keepalive", "timestamp",         "connectPair", "proxyMessage", "willPair"};
    // The timestamp is a component like the others, so two CONNECTs with the same content but
    // different times are different values.
    auto tie() const {
        return std::tie(endpoint_, connectUserDetail_, willMessage_, cleanSession_, version_,
                        keepalive_, timestamp_, connectPair_, proxyMessage_, willPair_);
    }

private:
    // A strong reference: the endpoint object lives at least as long as the packet. An endpoint
    // that stored its own packet would therefore form a cycle and keep both alive until one side
    // is reset.
    EndpointPtr endpoint_;
    std::optional<ConnectUserDetail> connectUserDetail_;
    std::optional<WillMessage> willMessage_;
    bool cleanSession_;
    codec::MqttVersion version_;
    int32_t keepalive_;
    int64_t timestamp_;
    std::optional<ConnectPair> connectPair_;
    ProxyMessagePtr proxyMessage_;
    std::optional<WillPair> willPair_;
};

// PUBACK and PUBCOMP: endpoint, messageId, reason, timestamp, ackPair.
template <typename D, PacketKind K>
class AckValuePacket : public ValuePacket<D, K> {
public:
    // PUBACK ends a QoS 1 flow and PUBCOMP a QoS 2 flow, with the same components. The derived
    // classes inherit this constructor and add only their kName, so a component added here reaches
    // both of them.
    AckValuePacket(EndpointPtr endpoint, int32_t messageId, int8_t reason, int64_t timestamp,
                   std::optional<AckPair> ackPair)
        : endpoint_(std::move(endpoint)),
          messageId_(messageId),
          reason_(reason),
          timestamp_(timestamp),
          ackPair_(std::move(ackPair)) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    // Replaces the base's 0 with the identifier being acknowledged. optCode() is left alone, so
    // both kinds report id space 0.
    int32_t messageId() const override { return messageId_; }
    // A signed byte, while MQTT reason codes are unsigned: 0x87 is held as -121. Convert to
    // uint8_t before comparing with a code or testing for the failure range from 0x80 up.
    int8_t reason() const { return reason_; }
    int64_t timestamp() const { return timestamp_; }
    const std::optional<AckPair>& ackPair() const { return ackPair_; }

    static constexpr std::array<std::string_view, 5> kFields{"endpoint", "messageId", "reason",
                                                             "timestamp", "ackPair"};
    auto tie() const { return std::tie(endpoint_, messageId_, reason_, timestamp_, ackPair_); }

private:
    EndpointPtr endpoint_;
    int32_t messageId_;
    int8_t reason_;
    int64_t timestamp_;
    std::optional<AckPair> ackPair_;
};

// Differs from PublishCompPacket in kind and kName alone, yet the two are unrelated types, and
// packetAs() for one returns null for the other.
class PublishAckPacket final : public AckValuePacket<PublishAckPacket, PacketKind::PublishAck> {
public:
    using AckValuePacket::AckValuePacket;
    static constexpr std::string_view kName = "PublishAckPacket";
};

class PublishCompPacket final : public AckValuePacket<PublishCompPacket, PacketKind::PublishComp> {
public:
    using AckValuePacket::AckValuePacket;
    static constexpr std::string_view kName = "PublishCompPacket";
};

class SubscribePacket final : public ValuePacket<SubscribePacket, PacketKind::Subscribe> {
public:
    // subscribeTopics: in payload order, equal subscriptions already collapsed into the first.
    SubscribePacket(EndpointPtr endpoint, int32_t messageId,
                    std::vector<SubscribeTopic> subscribeTopics, int64_t timestamp,
                    std::optional<SubPair> subPair)
        : endpoint_(std::move(endpoint)),
          messageId_(messageId),
          subscribeTopics_(std::move(subscribeTopics)),
          timestamp_(timestamp),
          subPair_(std::move(subPair)) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    int32_t messageId() const override { return messageId_; }
    const std::vector<SubscribeTopic>& subscribeTopics() const { return subscribeTopics_; }
    int64_t timestamp() const { return timestamp_; }
    const std::optional<SubPair>& subPair() const { return subPair_; }
    // The pair is there exactly when the connection speaks MQTT 5.
    codec::PropertiesPtr getMqttProperties() const { return replyProperties(subPair_.has_value()); }

    static constexpr std::string_view kName = "SubscribePacket";
    static constexpr std::array<std::string_view, 5> kFields{
        "endpoint", "messageId", "subscribeTopics", "timestamp", "subPair"};
    // SubscribeTopic leaves the QoS out of its equality, so comparing these tuples does not notice
    // two packets that differ only in a requested QoS. The order of the topics does count, as it
    // does for any vector.
    auto tie() const {
        return std::tie(endpoint_, messageId_, subscribeTopics_, timestamp_, subPair_);
    }

private:
    EndpointPtr endpoint_;
    int32_t messageId_;
    // Repeats have to be removed before construction; the constructor stores the list as given and
    // does not look for them.
    std::vector<SubscribeTopic> subscribeTopics_;
    int64_t timestamp_;
    std::optional<SubPair> subPair_;
};

class UnsubscribePacket final : public ValuePacket<UnsubscribePacket, PacketKind::Unsubscribe> {
public:
    // Each filter as stored with its shared flag, in packet order, repeats included.
    using Topics = std::vector<std::pair<std::string, bool>>;

    UnsubscribePacket(EndpointPtr endpoint, int32_t messageId, Topics topics, int64_t timestamp,
                      std::optional<UnSubPair> unSubPair)
        : endpoint_(std::move(endpoint)),
          messageId_(messageId),
          topics_(std::move(topics)),
          timestamp_(timestamp),
          unSubPair_(std::move(unSubPair)) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    int32_t messageId() const override { return messageId_; }
    const Topics& topics() const { return topics_; }
    int64_t timestamp() const { return timestamp_; }
    const std::optional<UnSubPair>& unSubPair() const { return unSubPair_; }
    // The presence of the group stands for MQTT 5 here as well. With it each call returns a new
    // set, so two calls do not give the same object and additions to the first are not seen in the
    // second.
    codec::PropertiesPtr getMqttProperties() const {
        return replyProperties(unSubPair_.has_value());
    }

    static constexpr std::string_view kName = "UnsubscribePacket";
    static constexpr std::array<std::string_view, 5> kFields{"endpoint", "messageId", "topics",
                                                             "timestamp", "unSubPair"};
    // Filters are compared in sequence with their shared flags: the list a, b differs from b, a,
    // and a repeated filter makes a different value.
    auto tie() const { return std::tie(endpoint_, messageId_, topics_, timestamp_, unSubPair_); }

private:
    EndpointPtr endpoint_;
    int32_t messageId_;
    Topics topics_;
    int64_t timestamp_;
    std::optional<UnSubPair> unSubPair_;
};

// PINGREQ, DISCONNECT and AUTH: endpoint, clientId, clientIp, timestamp[, group].
template <typename D, PacketKind K, typename Group>
class ClientValuePacket : public ValuePacket<D, K> {
public:
    // The group defaults to absent, so a packet from a connection older than MQTT 5 can be built
    // from the first four arguments.
    ClientValuePacket(EndpointPtr endpoint, std::string clientId, std::string clientIp,
                      int64_t timestamp, std::optional<Group> group = std::nullopt)
        : endpoint_(std::move(endpoint)),
          clientId_(std::move(clientId)),
          clientIp_(std::move(clientIp)),
          timestamp_(timestamp),
          group_(std::move(group)) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& clientIp() const { return clientIp_; }
    int64_t timestamp() const { return timestamp_; }

protected:
    // Protected, since each derived class builds its own tie() from these members and publishes
    // the group under its own name, or not at all.
    EndpointPtr endpoint_;
    std::string clientId_;
    std::string clientIp_;
    int64_t timestamp_;
    std::optional<Group> group_;
};

// Stands in for a property group where the packet type has none, so that PINGREQ can use the same
// base as DISCONNECT and AUTH.
struct NoGroup {
    bool operator==(const NoGroup&) const = default;
};

class PingPacket final : public ClientValuePacket<PingPacket, PacketKind::Ping, NoGroup> {
public:
    // Offers no group argument, so group_ stays empty for the packet's whole life. That is why
    // tie() and kFields stop at the timestamp.
    PingPacket(EndpointPtr endpoint, std::string clientId, std::string clientIp, int64_t timestamp)
        : ClientValuePacket(std::move(endpoint), std::move(clientId), std::move(clientIp),
                            timestamp) {}
    static constexpr std::string_view kName = "PingPacket";
    static constexpr std::array<std::string_view, 4> kFields{"endpoint", "clientId", "clientIp",
                                                             "timestamp"};
    auto tie() const { return std::tie(endpoint_, clientId_, clientIp_, timestamp_); }
};

class DisconnectPacket final
    : public ClientValuePacket<DisconnectPacket, PacketKind::Disconnect, DisconnectPair> {
public:
    using ClientValuePacket::ClientValuePacket;
    // The base's group_ under the name that kFields lists for it. Empty when no group was passed,
    // so test it before reading the reason or the session expiry.
    const std::optional<DisconnectPair>& disconnectPair() const { return group_; }
    static constexpr std::string_view kName = "DisconnectPacket";
    static constexpr std::array<std::string_view, 5> kFields{"endpoint", "clientId", "clientIp",
                                                             "timestamp", "disconnectPair"};
    // group_ comes last to line up with "disconnectPair" in kFields.
    auto tie() const { return std::tie(endpoint_, clientId_, clientIp_, timestamp_, group_); }
};

class AuthPacket final : public ClientValuePacket<AuthPacket, PacketKind::Auth, AuthPair> {
public:
    using ClientValuePacket::ClientValuePacket;
    // The same storage as DisconnectPacket's pair, but typed as AuthPair. It can be empty, because
    // the inherited constructor leaves the group optional.
    const std::optional<AuthPair>& authPair() const { return group_; }
    static constexpr std::string_view kName = "AuthPacket";
    static constexpr std::array<std::string_view, 5> kFields{"endpoint", "clientId", "clientIp",
                                                             "timestamp", "authPair"};
    auto tie() const { return std::tie(endpoint_, clientId_, clientIp_, timestamp_, group_); }
};

// The closing of a connection; built by the close handling, never received.
class ClosePacket final : public ValuePacket<ClosePacket, PacketKind::Close> {
public:
    // The packet shares ownership of the endpoint, so a handler can still use the object after
    // other holders have dropped it on closing.
    ClosePacket(EndpointPtr endpoint, int32_t closeCode, int64_t timestamp)
        : endpoint_(std::move(endpoint)), closeCode_(closeCode), timestamp_(timestamp) {}

    const EndpointPtr& endpoint() const override { return endpoint_; }
    int32_t closeCode() const { return closeCode_; }
    int64_t timestamp() const { return timestamp_; }

    static constexpr std::string_view kName = "ClosePacket";
    static constexpr std::array<std::string_view, 3> kFields{"endpoint", "closeCode", "timestamp"};
    auto tie() const { return std::tie(endpoint_, closeCode_, timestamp_); }

private:
    EndpointPtr endpoint_;
    int32_t closeCode_;
    int64_t timestamp_;
};

// PUBLISH: mutable, identity equality; retry and dup change between writes.
class PublishPacket final : public Packet {
public:
    // The atomic dup_ makes this class non-copyable. A resend has to pass on the shared pointer to
    // this object, and a changed copy for another receiver has to be built through this
    // constructor.
    PublishPacket(EndpointPtr endpoint, int32_t messageId, std::string topic, int32_t qos,
                  SharedBytes payload, bool retain, bool dup, bool retry, int64_t timestamp,
                  std::optional<PublishPair> pair)
        : endpoint_(std::move(endpoint)),
          messageId_(messageId),
          topic_(std::move(topic)),
          qos_(qos),
          payload_(std::move(payload)),
          retain_(retain),
          dup_(dup),
          retry_(retry),
          timestamp_(timestamp),
          pair_(std::move(pair)) {}

    PacketKind kind() const override { return PacketKind::Publish; }
    static constexpr PacketKind kKind = PacketKind::Publish;
    const EndpointPtr& endpoint() const override { return endpoint_; }
    int32_t messageId() const override { return messageId_; }
    int32_t optCode() const override { return 0; }

    const std::string& getTopic() const { return topic_; }
    int32_t getQos() const { return qos_; }
    const SharedBytes& getPayload() const { return payload_; }
    bool isRetain() const { return retain_; }
    int64_t getTimestamp() const { return timestamp_; }
    const std::optional<PublishPair>& getPair() const { return pair_; }
    // Relaxed order makes the flag itself free of data races but orders nothing else: seeing a new
    // dup value says nothing about writes to other fields.
    bool isDup() const { return dup_.load(std::memory_order_relaxed); }
    bool isRetry() const { return retry_; }
    void setDup(bool dup) { dup_.store(dup, std::memory_order_relaxed); }
    void setRetry(bool retry) { retry_ = retry; }

    // Whole seconds left of the Message Expiry Interval at nowMs: none without one, 0 once
    // it has passed. It counts from `timestamp`, the arrival of the publication, which
    // every copy of it keeps.
    std::optional<uint32_t> remainingExpiry(int64_t nowMs) const {
        // An interval of 0 counts as no expiry, the same as having no MQTT 5 group. The caller
        // must keep the empty result apart from a returned 0, which means the time is used up.
        if (!pair_ || pair_->publicationExpiryInterval == 0)
            return std::nullopt;
        // The field is signed but holds an unsigned 32-bit count: -1 becomes 4294967295 seconds.
        // Without the conversion such a long interval would look as if it had already passed.
        const auto interval = static_cast<uint32_t>(pair_->publicationExpiryInterval);
        // A clock that reads earlier than the timestamp counts as no wait, so the result can never
        // exceed the interval. The division drops part seconds: timestamp 1000 and nowMs 4500 give
        // 3500 / 1000 = 3.
        const int64_t waited = std::max<int64_t>(0, nowMs - timestamp_) / 1000;
        // waited is 64 bits wide, so the comparison and the subtraction are done in 64 bits and
        // cannot wrap. With an interval of 10, a wait of 3 leaves 7, and a wait of 10 or more
        // leaves 0.
        return waited >= interval ? 0u : static_cast<uint32_t>(interval - waited);
    }

private:
    EndpointPtr endpoint_;
    int32_t messageId_;
    std::string topic_;
    int32_t qos_;
    SharedBytes payload_;
    bool retain_;
    std::atomic<bool> dup_;  // a resend at reconnection and a timed one may meet
    bool retry_;
    // In milliseconds, and without a setter: a resend must not restart the expiry count.
    int64_t timestamp_;
    std::optional<PublishPair> pair_;
};

// PUBREC and PUBREL: mutable, identity equality, a retry flag.
template <PacketKind K, int32_t OptCode>
class FlowPacket final : public Packet {
public:
    // retry is only the starting value and can be changed by setRetry(); the other components stay
    // as they are given here.
    FlowPacket(EndpointPtr endpoint, int32_t messageId, int8_t reason, int64_t timestamp,
               bool retry, std::optional<AckPair> ackPair)
        : endpoint_(std::move(endpoint)),
          messageId_(messageId),
          reason_(reason),
          timestamp_(timestamp),
          retry_(retry),
          ackPair_(std::move(ackPair)) {}

    PacketKind kind() const override { return K; }
    static constexpr PacketKind kKind = K;
    const EndpointPtr& endpoint() const override { return endpoint_; }
    int32_t messageId() const override { return messageId_; }
    // Taken from the template argument: 1 for PUBREC, 0 for PUBREL. A PUBREC with id 7 thus stays
    // apart from a PUBLISH or PUBREL with id 7, while those two share space 0 as successive steps
    // of one flow. A lookup by message id alone would mix the two directions.
    int32_t optCode() const override { return OptCode; }

    int8_t getReason() const { return reason_; }
    int64_t getTimestamp() const { return timestamp_; }
    const std::optional<AckPair>& getAckPair() const { return ackPair_; }
    bool isRetry() const { return retry_; }
    void setRetry(bool retry) { retry_ = retry; }
    // Decided by the ack group's presence, not by asking the endpoint for its version. A packet
    // built without the group gets the shared empty set.
    codec::PropertiesPtr getMqttProperties() const { return replyProperties(ackPair_.has_value()); }

private:
    EndpointPtr endpoint_;
    int32_t messageId_;
    int8_t reason_;
    int64_t timestamp_;
    bool retry_;
    std::optional<AckPair> ackPair_;
};

using PublishRecPacket = FlowPacket<PacketKind::PublishRec, 1>;
using PublishRelPacket = FlowPacket<PacketKind::PublishRel, 0>;

// Downcast of a packet to its kind, or null.
template <typename P>
std::shared_ptr<P> packetAs(const PacketPtr& p) {
    // Null input and a packet of another kind both give null, so callers need just one test. The
    // static cast relies on the kind check before it; the result shares ownership with p instead
    // of copying the packet.
    return p && p->kind() == P::kKind ? std::static_pointer_cast<P>(p) : nullptr;
}

}  // namespace halvik
