#pragma once
// What one connection keeps of its client's session: the facts of the accepted CONNECT
// that later steps read, and the session parts that the CONNECT, DISCONNECT and close
// handling set. The endpoint owns it and hands it out whole (Endpoint::session());
// the endpoint layer implements it (endpoint/MqttClientSession.h).

#include <cstdint>
#include <memory>

#include "halvik/api/Session.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class ClientSession {
public:
    virtual ~ClientSession() = default;

    // ---- the accepted CONNECT; unchanged after it ------------------------------------

    // The clean-session (3.x) or clean-start (5) flag.
    virtual bool isCleanSession() const = 0;
    // The client identifier was made by the node for a CONNECT that sent none.
    virtual bool assignedClientId() const = 0;
    // How many QoS 1 and 2 copies the client takes unacknowledged (MQTT 5); 65535 when
    // it gave none, and on MQTT 3.x.
    virtual uint16_t receiveMaximum() const = 0;
    // The will properties; null before MQTT 5.
    virtual const WillPair* willPair() const = 0;

    // ---- the session parts; any thread -------------------------------------------

    // Seconds the session outlives this connection: 0 ends it with the connection,
    // kSessionNeverExpires keeps it for good. Set by CONNECT, changed by DISCONNECT.
    virtual uint32_t sessionExpiry() const = 0;
    virtual void setSessionExpiry(uint32_t seconds) = 0;
    // Whether this connection still owns its client's session.
    virtual SessionGuard& sessionGuard() = 0;
    // The session's hold of received QoS 2 messages; null once the connection's close
    // has let go of it.
    virtual std::shared_ptr<Qos2Hold> qos2Hold() const = 0;
    virtual void setQos2Hold(std::shared_ptr<Qos2Hold> hold) = 0;
};

}  // namespace halvik
