#pragma once
// One network listener: emits one endpoint per accepted connection.

#include <string>

#include "halvik/api/Async.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class EndpointAcceptor {
public:
    virtual ~EndpointAcceptor() = default;
    virtual const std::string& id() const = 0;
    // Binds when called; every accepted connection's endpoint reaches observer.onNext.
    virtual void accept(StreamObserver<EndpointPtr> observer) = 0;
};

}  // namespace halvik
