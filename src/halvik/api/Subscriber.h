#pragma once
// Where one client's copies go, held by each of the client's stored subscriptions so
// that the fan-out reads it without looking the client up: the session of the client's
// registered connection, else its kept session, else none (what
// EndpointRegistry::outboundOf answers).
//
// The endpoint registry writes it, under the client's shard lock and in the same step
// as each change of the client's registered endpoint or kept session; one handle stands
// for the client while it has either. Once it has neither the registry retires the
// handle for good: it answers none from then on, and a later connection of the client
// gets a new handle. Readers take only the handle's own reader lock.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "halvik/api/Endpoint.h"
#include "halvik/api/OutboundSession.h"
#include "halvik/packet/SubscribeTopic.h"

namespace halvik {

class Subscriber {
public:
    explicit Subscriber(std::string clientId) : clientId_(std::move(clientId)) {}

    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    const std::string& clientId() const { return clientId_; }

    // The session the client's copies go to; null for none.
    OutboundSessionPtr outbound() const {
        std::shared_lock lock(mutex_);
        return outbound_;
    }
    // The session of the client's registered connection while that connection is open;
    // null otherwise (a kept session takes no shared group's copy).
    OutboundSessionPtr connectedOutbound() const {
        std::shared_lock lock(mutex_);
        if (!endpoint_ || endpoint_->isClosed())
            return nullptr;
        return outbound_;
    }
    bool retired() const {
        std::shared_lock lock(mutex_);
        return retired_;
    }

    // For the endpoint registry. The registered endpoint (null for none) and the session
    // copies go to: that endpoint's, else the kept one's.
    void route(EndpointPtr endpoint, OutboundSessionPtr outbound) {
        std::unique_lock lock(mutex_);
        if (retired_)
            return;
        endpoint_.swap(endpoint);
        outbound_.swap(outbound);
        lock.unlock();  // the old ones are let go of outside the lock
    }
    // The client has neither a connection nor a kept session any more.
    void retire() {
        EndpointPtr endpoint;
        OutboundSessionPtr outbound;
        std::unique_lock lock(mutex_);
        retired_ = true;
        endpoint_.swap(endpoint);
        outbound_.swap(outbound);
        lock.unlock();
    }

private:
    const std::string clientId_;
    mutable std::shared_mutex mutex_;
    EndpointPtr endpoint_;         // guarded by mutex_
    OutboundSessionPtr outbound_;  // guarded by mutex_
    bool retired_ = false;         // guarded by mutex_
};

}  // namespace halvik
