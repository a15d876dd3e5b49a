#pragma once
// The endpoint's ClientSession. The CONNECT conversion sets the facts of the accepted
// CONNECT on the connection's strand before its packet is handed on; the hand-over
// makes them visible to the packet tasks, and nothing changes them after.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "halvik/api/ClientSession.h"
#include "halvik/api/Session.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class MqttClientSession final : public ClientSession {
public:
    // The guard belongs to the owner, which keeps it alive as long as this.
    MqttClientSession(SessionGuard& guard, std::shared_ptr<Qos2Hold> hold)
        : guard_(guard), qos2Hold_(std::move(hold)) {}
    MqttClientSession(const MqttClientSession&) = delete;
    MqttClientSession& operator=(const MqttClientSession&) = delete;

    // The accepted CONNECT's facts, each with the setter its conversion uses.
    bool isCleanSession() const override { return cleanSession_; }
    void setCleanSession(bool clean) { cleanSession_ = clean; }
    bool assignedClientId() const override { return assignedClientId_; }
    void setAssignedClientId(bool assigned) { assignedClientId_ = assigned; }
    uint16_t receiveMaximum() const override { return receiveMaximum_; }
    void setReceiveMaximum(uint16_t count) { receiveMaximum_ = count; }
    const WillPair* willPair() const override { return willPair_.get(); }
    void setWillPair(std::optional<WillPair> pair) {
        willPair_ = pair ? std::make_unique<const WillPair>(std::move(*pair)) : nullptr;
    }

    uint32_t sessionExpiry() const override { return sessionExpiry_.load(); }
    void setSessionExpiry(uint32_t seconds) override { sessionExpiry_.store(seconds); }
    SessionGuard& sessionGuard() override { return guard_; }
    std::shared_ptr<Qos2Hold> qos2Hold() const override { return qos2Hold_.load(); }
    void setQos2Hold(std::shared_ptr<Qos2Hold> hold) override {
        hold = qos2Hold_.exchange(std::move(hold));  // the old one goes here
    }

private:
    bool cleanSession_ = false;
    bool assignedClientId_ = false;
    uint16_t receiveMaximum_ = 0xFFFF;
    std::unique_ptr<const WillPair> willPair_;  // most connections have none

    std::atomic<uint32_t> sessionExpiry_{0};
    SessionGuard& guard_;
    std::atomic<std::shared_ptr<Qos2Hold>> qos2Hold_;
};

}  // namespace halvik
