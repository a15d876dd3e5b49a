#pragma once
// One accepted message on its way to subscribers: the PUBLISH it came in as, the
// RETAIN flag its copies carry, and its frames, encoded once per distinct form and
// shared by every copy. Copies are references to it; sessions on different threads
// encode and send from it, so the frames are guarded.

#include <memory>
#include <mutex>

#include "halvik/codec/PublishFrames.h"
#include "halvik/packet/Packet.h"

namespace halvik {

class Publication {
public:
    Publication(std::shared_ptr<const PublishPacket> packet, bool retain)
        : packet_(std::move(packet)), retain_(retain) {}

    const PublishPacket& packet() const { return *packet_; }
    // RETAIN of the copies: 0 for a fan-out, 1 for a retained message handed to a
    // new subscription.
    bool retain() const { return retain_; }
    // What a waiting copy holds besides its record: topic and payload.
    size_t bytes() const {
        return packet_->getTopic().size() +
               (packet_->getPayload() ? packet_->getPayload()->size() : 0);
    }

    // Runs fn(frames) with the frames to itself; fn encodes, patches and hands the
    // bytes on before it returns.
    template <typename Fn>
    decltype(auto) withFrames(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(frames_);
    }

private:
    const std::shared_ptr<const PublishPacket> packet_;
    const bool retain_;
    std::mutex mutex_;
    codec::PublishFrames frames_;
};

using PublicationPtr = std::shared_ptr<Publication>;

}  // namespace halvik
