#pragma once
// What one connection keeps of its client's session: the facts of the accepted CONNECT
// that later steps read, and the session parts that the CONNECT, DISCONNECT and close
// handling set. The endpoint owns it and hands it out whole (Endpoint::session()).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "halvik/api/Session.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class ClientSession {
public:
    // The guard belongs to the owner, which keeps it alive as long as this.
    ClientSession(SessionGuard& guard, std::shared_ptr<Qos2Hold> hold)
        : guard_(guard), qos2Hold_(std::move(hold)) {}
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // ---- the accepted CONNECT ----------------------------------------------------
    // Written on the connection's strand by the CONNECT conversion before its packet
    // is handed on; the hand-over makes them visible to the packet tasks, and nothing
    // changes them after.

    // The clean-session (3.x) or clean-start (5) flag.
    bool isCleanSession() const { return cleanSession_; }
    void setCleanSession(bool clean) { cleanSession_ = clean; }
    // The client identifier was made by the node for a CONNECT that sent none.
    bool assignedClientId() const { return assignedClientId_; }
    void setAssignedClientId(bool assigned) { assignedClientId_ = assigned; }
    // How many QoS 1 and 2 copies the client takes unacknowledged (MQTT 5); 65535 when
    // it gave none, and on MQTT 3.x.
    uint16_t receiveMaximum() const { return receiveMaximum_; }
    void setReceiveMaximum(uint16_t count) { receiveMaximum_ = count; }
    // The will properties; none before MQTT 5.
    const std::optional<WillPair>& willPair() const { return willPair_; }
    void setWillPair(std::optional<WillPair> pair) { willPair_ = std::move(pair); }

    // ---- the session parts; any thread -------------------------------------------

    // Seconds the session outlives this connection: 0 ends it with the connection,
    // kSessionNeverExpires keeps it for good. Set by CONNECT, changed by DISCONNECT.
    uint32_t sessionExpiry() const { return sessionExpiry_.load(); }
    void setSessionExpiry(uint32_t seconds) { sessionExpiry_.store(seconds); }
    // Whether this connection still owns its client's session.
    SessionGuard& sessionGuard() { return guard_; }
    // The session's hold of received QoS 2 messages; null once the connection's close
    // has let go of it.
    std::shared_ptr<Qos2Hold> qos2Hold() const {
        std::shared_lock lock(holdMutex_);
        return qos2Hold_;
    }
    void setQos2Hold(std::shared_ptr<Qos2Hold> hold) {
        std::lock_guard lock(holdMutex_);
        qos2Hold_.swap(hold);  // the old one is let go of outside the lock
    }

private:
    bool cleanSession_ = false;
    bool assignedClientId_ = false;
    uint16_t receiveMaximum_ = 0xFFFF;
    std::optional<WillPair> willPair_;

    std::atomic<uint32_t> sessionExpiry_{0};
    SessionGuard& guard_;
    mutable std::shared_mutex holdMutex_;  // the hold pointer; read per QoS 2 message
    std::shared_ptr<Qos2Hold> qos2Hold_;
};

}  // namespace halvik
