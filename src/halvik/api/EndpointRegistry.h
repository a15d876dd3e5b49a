#pragma once
// Client identifier to the endpoint of the client's current connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halvik/api/Session.h"
#include "halvik/packet/Packet.h"
#include "halvik/packet/SubscribeTopic.h"

namespace halvik {

class EndpointRegistry {
public:
    virtual ~EndpointRegistry() = default;
    virtual EndpointPtr getEndpoint(const std::string& clientId) const = 0;
    // Registers under the endpoint's client identifier, in one step with dropping the
    // client's kept-session record; returns the endpoint replaced.
    virtual EndpointPtr registry(const EndpointPtr& endpoint) = 0;
    // Unregisters only while the identifier still maps to this endpoint; true if it did.
    virtual bool remove(const EndpointPtr& endpoint) = 0;

    // Keeps the session of a client that has no connection; returns the record replaced.
    virtual std::optional<KeptSession> keepSession(const std::string& clientId,
                                                   KeptSession session) = 0;
    // Takes out the client's kept session; with a token, only the record it names.
    virtual std::optional<KeptSession> takeSession(const std::string& clientId,
                                                   std::optional<uint64_t> token = {}) = 0;
    // The client's kept session, left in place.
    virtual std::optional<KeptSession> findSession(const std::string& clientId) const = 0;
    // Where the client's copies go: the session of its registered endpoint, else its
    // kept session; null for a client with neither.
    virtual OutboundSessionPtr outboundOf(const std::string& clientId) const = 0;
    // The client's subscriber handle (api/Subscriber.h), which answers what outboundOf
    // does for as long as the client has a registered endpoint or a kept session; for a
    // client with neither, a retired handle that answers none.
    virtual SubscriberPtr subscriber(const std::string& clientId) = 0;
};

}  // namespace halvik
