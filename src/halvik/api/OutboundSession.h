#pragma once
// A client's outbound delivery state, kept or not: its QoS 1 and 2 copies in flight
// (sent, not yet acknowledged) and, behind them, the copies waiting to be sent.
//
// The state belongs to the session's own executor: every call here only hands work
// to it and returns, so any thread may call, and none waits for another client.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "halvik/packet/Packet.h"
#include "halvik/packet/Publication.h"

namespace halvik {

// The acknowledgements that end or advance a delivery to the client.
enum class DeliveryAck { PubAck, PubRec, PubComp };

class OutboundSession {
public:
    virtual ~OutboundSession() = default;

    // One copy of a publication at this QoS. QoS 0 copies go out only while a
    // connection is attached; QoS 1 and 2 copies wait while none is.
    virtual void deliver(PublicationPtr publication, int32_t qos) = 0;
    // The connection that now carries the session. With `resumed`, the copies in flight
    // and the PUBRELs go out again first (DUP 1), then the waiting copies flow.
    virtual void attach(EndpointPtr endpoint, bool resumed) = 0;
    // The connection has closed; nothing changes when it no longer carries the session.
    virtual void detach(EndpointPtr endpoint) = 0;
    // An acknowledgement from `from`; ignored unless `from` carries the session.
    virtual void acknowledge(DeliveryAck kind, int32_t messageId, uint8_t reason,
                             EndpointPtr from) = 0;
    // The session is over: everything it holds is let go of, later copies are dropped.
    virtual void end() = 0;
    // The carrying connection's output is back under its bound: copies held back for
    // it may go on.
    virtual void outputDrained() {}
    // Runs the task on the session's executor, behind the work handed over before.
    virtual void post(std::function<void()> task) = 0;
    // Copies in flight and PUBRELs pending, as last seen by the executor.
    virtual size_t inFlight() const = 0;
};

using OutboundSessionPtr = std::shared_ptr<OutboundSession>;

}  // namespace halvik
