/*
 * Stores a packet under its identifier until release hands it back or clear drops it, and refuses
 * new packets when full instead of pushing out old ones. The tests and the update in hold share
 * one lock, so concurrent calls cannot together exceed a bound.
 */
#pragma once
// The node's QoS 2 hold: the held packets by identifier under one mutex, with their
// count and their bytes (topic and payload) kept against the two bounds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "halvik/api/Session.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class MqttQos2Hold final : public Qos2Hold {
public:
    MqttQos2Hold(size_t maxCount, size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

    Result hold(const std::shared_ptr<PublishPacket>& packet) override {
        const size_t cost = costOf(*packet);
        std::lock_guard lock(mutex_);
        if (held_.contains(packet->messageId()))
            return Result::InUse;
        if (held_.size() >= maxCount_)
            return Result::OverCount;
        // The stored bytes never exceed the bound, so the subtraction cannot wrap, as a sum could.
        // With a bound of 100 and 90 held, a cost of 10 fits and 11 does not.
        if (cost > maxBytes_ - bytes_)
            return Result::OverBytes;
        held_.emplace(packet->messageId(), packet);
        bytes_ += cost;
        return Result::Held;
    }

    std::shared_ptr<PublishPacket> release(int32_t messageId) override {
        std::lock_guard lock(mutex_);
        auto node = held_.extract(messageId);
        if (!node)
            return nullptr;
        // The cost is computed again, so topic and payload must not change while the packet is
        // held.
        bytes_ -= costOf(*node.mapped());
        return std::move(node.mapped());
    }

    void clear() override {
        std::unordered_map<int32_t, std::shared_ptr<PublishPacket>> gone;  // freed unlocked
        std::lock_guard lock(mutex_);
        gone.swap(held_);
        bytes_ = 0;
    }

    size_t size() const override {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    size_t maxCount() const override { return maxCount_; }

private:
    static size_t costOf(const PublishPacket& p) {
        return p.getTopic().size() + (p.getPayload() ? p.getPayload()->size() : 0);
    }

    mutable std::mutex mutex_;
    std::unordered_map<int32_t, std::shared_ptr<PublishPacket>> held_;
    size_t bytes_ = 0;
    const size_t maxCount_;
    const size_t maxBytes_;
};

}  // namespace halvik
