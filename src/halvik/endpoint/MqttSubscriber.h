#pragma once
// The endpoint registry's subscriber handle. The registry writes it under the client's
// shard lock, in the same step as each change of the client's registered endpoint or
// kept session; readers take only the handle's own reader lock.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "halvik/api/Endpoint.h"
#include "halvik/api/Subscriber.h"

namespace halvik {

class MqttSubscriber final : public Subscriber {
public:
    explicit MqttSubscriber(std::string clientId) : clientId_(std::move(clientId)) {}

    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    const std::string& clientId() const override { return clientId_; }
    OutboundSessionPtr outbound() const override {
        std::shared_lock lock(mutex_);
        return outbound_;
    }
    OutboundSessionPtr connectedOutbound() const override {
        std::shared_lock lock(mutex_);
        if (!endpoint_ || endpoint_->isClosed())
            return nullptr;
        return outbound_;
    }
    bool retired() const override {
        std::shared_lock lock(mutex_);
        return retired_;
    }

    // The registered endpoint (null for none) and the session copies go to: that
    // endpoint's, else the kept one's.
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
