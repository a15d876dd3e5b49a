#pragma once
// What a client's session keeps besides its subscriptions and pending
// retransmissions: the received QoS 2 messages held until their PUBREL, and,
// for each connection, whether it still owns the session. The endpoint layer
// implements both (endpoint/MqttQos2Hold.h, endpoint/MqttSessionGuard.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "halvik/api/OutboundSession.h"
#include "halvik/packet/Packet.h"

namespace halvik {

// Session Expiry Interval, in seconds, of a session that never expires.
inline constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;

// The received QoS 2 messages of one session, each held from its PUBREC until its
// PUBREL, bounded in number and in bytes. Connections that resume the session share
// it; any thread may call.
class Qos2Hold {
public:
    enum class Result { Held, InUse, OverCount, OverBytes };

    virtual ~Qos2Hold() = default;
    // Holds the packet under its identifier; an identifier held already keeps its first
    // packet. A new identifier past either bound is not held.
    virtual Result hold(const std::shared_ptr<PublishPacket>& packet) = 0;
    // Takes out the packet held under the identifier, or none.
    virtual std::shared_ptr<PublishPacket> release(int32_t messageId) = 0;
    virtual void clear() = 0;
    virtual size_t size() const = 0;
    // The most messages it holds.
    virtual size_t maxCount() const = 0;
};

// Orders one connection's session changes against the moment it stops owning the
// session (a newer connection took it over, or its close was handled): a change runs
// under enter() and is skipped once retire() has run, and retire() waits for a running one.
class SessionGuard {
public:
    // A held shared lock, or one that holds nothing once retired.
    using Entry = std::shared_lock<std::shared_mutex>;

    virtual ~SessionGuard() = default;
    virtual Entry enter() = 0;
    virtual void retire() = 0;
    virtual bool retired() const = 0;
};

// A session kept for a client that has no connection.
struct KeptSession {
    std::shared_ptr<Qos2Hold> hold;
    // The deliveries it is owed: in flight, and waiting for the client's return.
    OutboundSessionPtr outbound;
    // Tells this record from a later one of the same client identifier.
    uint64_t token = 0;
    // Stops the timer that would discard the session; empty when it never expires.
    std::function<void()> cancelExpiry;
};

}  // namespace halvik
