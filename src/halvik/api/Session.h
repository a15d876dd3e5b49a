#pragma once
// What a client's session keeps besides its subscriptions and pending
// retransmissions: the received QoS 2 messages held until their PUBREL, and,
// for each connection, whether it still owns the session.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "halvik/api/OutboundSession.h"
#include "halvik/packet/Packet.h"

namespace halvik {

// Session Expiry Interval, in seconds, of a session that never expires.
inline constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;

// The received QoS 2 messages of one session, each held from its PUBREC until its
// PUBREL, bounded in number and in bytes. Connections that resume the session share it.
class Qos2Hold {
public:
    enum class Result { Held, InUse, OverCount, OverBytes };

    Qos2Hold(size_t maxCount, size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

    // Holds the packet under its identifier; an identifier held already keeps its first
    // packet. A new identifier past either bound is not held.
    Result hold(const std::shared_ptr<PublishPacket>& packet) {
        const size_t cost = costOf(*packet);
        std::lock_guard lock(mutex_);
        if (held_.contains(packet->messageId()))
            return Result::InUse;
        if (held_.size() >= maxCount_)
            return Result::OverCount;
        if (cost > maxBytes_ - bytes_)
            return Result::OverBytes;
        held_.emplace(packet->messageId(), packet);
        bytes_ += cost;
        return Result::Held;
    }

    // Takes out the packet held under the identifier, or none.
    std::shared_ptr<PublishPacket> release(int32_t messageId) {
        std::lock_guard lock(mutex_);
        auto node = held_.extract(messageId);
        if (!node)
            return nullptr;
        bytes_ -= costOf(*node.mapped());
        return std::move(node.mapped());
    }

    void clear() {
        std::unordered_map<int32_t, std::shared_ptr<PublishPacket>> gone;  // freed unlocked
        std::lock_guard lock(mutex_);
        gone.swap(held_);
        bytes_ = 0;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    size_t maxCount() const { return maxCount_; }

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

// Orders one connection's session changes against the moment it stops owning the
// session (a newer connection took it over, or its close was handled): a change runs
// under enter() and is skipped once retire() has run, and retire() waits for a running one.
class SessionGuard {
public:
    // A held shared lock, or one that holds nothing once retired.
    std::shared_lock<std::shared_mutex> enter() {
        std::shared_lock lock(mutex_);
        if (retired_)
            lock.unlock();
        return lock;
    }
    void retire() {
        std::unique_lock lock(mutex_);
        retired_ = true;
    }
    bool retired() const {
        std::shared_lock lock(mutex_);
        return retired_;
    }

private:
    mutable std::shared_mutex mutex_;
    bool retired_ = false;
};

// A session kept for a client that has no connection.
struct KeptSession {
    std::shared_ptr<Qos2Hold> hold;
    // The deliveries it is owed: in flight, and waiting for the client's return.
    OutboundSessionPtr outbound;
    // Tells this record from a later one of the same client identifier.
    uint64_t token = 0;
    // Stops the timer that would discard the session; empty when it never expires.
    std::function<void()> cancelExpiry;
};

}  // namespace halvik
