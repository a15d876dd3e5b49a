#pragma once
// Where one client's copies go, held by each of the client's stored subscriptions so
// that the fan-out reads it without looking the client up: the session of the client's
// registered connection, else its kept session, else none (what
// EndpointRegistry::outboundOf answers).
//
// The endpoint registry hands it out and keeps it in step with the client's registered
// endpoint and kept session (endpoint/MqttSubscriber.h). One handle stands for the
// client while it has either; once it has neither the handle is retired for good: it
// answers none from then on, and a later connection of the client gets a new handle.
// Any thread may read it.

#include <string>

#include "halvik/api/OutboundSession.h"
#include "halvik/packet/SubscribeTopic.h"

namespace halvik {

class Subscriber {
public:
    virtual ~Subscriber() = default;

    virtual const std::string& clientId() const = 0;
    // The session the client's copies go to; null for none.
    virtual OutboundSessionPtr outbound() const = 0;
    // The session of the client's registered connection while that connection is open;
    // null otherwise (a kept session takes no shared group's copy).
    virtual OutboundSessionPtr connectedOutbound() const = 0;
    virtual bool retired() const = 0;
};

}  // namespace halvik
