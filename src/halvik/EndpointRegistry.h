#pragma once
// Client identifier to the endpoint of the client's current connection.

#include <memory>
#include <string>

#include "halvik/packet/Packet.h"

namespace halvik {

class EndpointRegistry {
public:
    virtual ~EndpointRegistry() = default;
    virtual EndpointPtr getEndpoint(const std::string& clientId) const = 0;
    // Registers under the endpoint's client identifier; returns the endpoint replaced.
    virtual EndpointPtr registry(const EndpointPtr& endpoint) = 0;
    // Unregisters only while the identifier still maps to this endpoint; true if it did.
    virtual bool remove(const EndpointPtr& endpoint) = 0;
};

}  // namespace halvik
