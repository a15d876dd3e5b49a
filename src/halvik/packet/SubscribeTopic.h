#pragma once
// One subscription: client, filter as stored, requested QoS, shared flag, and, once
// stored in the subscription index, the client's subscriber handle.
// Equality and hash ignore the QoS and the handle: one subscription per client, filter
// and flag.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "halvik/util/Values.h"

namespace halvik {

// Where a client's copies go (api/Subscriber.h); the endpoint registry hands it out.
class Subscriber;
using SubscriberPtr = std::shared_ptr<Subscriber>;

class SubscribeTopic {
public:
    SubscribeTopic() = default;
    SubscribeTopic(std::string clientId, std::string topic, int32_t qos, bool share)
        : clientId_(std::move(clientId)), topic_(std::move(topic)), qos_(qos), share_(share) {}

    // The same subscription, carrying the client's handle.
    SubscribeTopic withSubscriber(SubscriberPtr subscriber) const {
        SubscribeTopic copy = *this;
        copy.subscriber_ = std::move(subscriber);
        return copy;
    }

    const std::string& clientId() const { return clientId_; }
    const std::string& topic() const { return topic_; }
    int32_t qos() const { return qos_; }
    bool share() const { return share_; }
    // Null until the subscription index stores it.
    const SubscriberPtr& subscriber() const { return subscriber_; }

    // A filter ending in "#" or holding "+" anywhere (shared ones tested on the stored text).
    bool isWildcard() const {
        return (!topic_.empty() && topic_.back() == '#') || topic_.find('+') != std::string::npos;
    }

    bool operator==(const SubscribeTopic& o) const {
        return share_ == o.share_ && clientId_ == o.clientId_ && topic_ == o.topic_;
    }
    int32_t hashCode() const {
        int32_t h = hashFold(1, textHash(clientId_));
        h = hashFold(h, textHash(topic_));
        return hashFold(h, share_ ? 1231 : 1237);
    }
    std::string toString() const {
        return TextForm("SubscribeTopic")
            .field("clientId", clientId_)
            .field("topic", topic_)
            .field("qos", std::to_string(qos_))
            .field("share", toText(share_))
            .str();
    }

private:
    std::string clientId_;
    std::string topic_;
    int32_t qos_ = 0;
    bool share_ = false;
    SubscriberPtr subscriber_;
};

// A stored subscription, shared by the index and the searches that found it.
using SubscriptionPtr = std::shared_ptr<const SubscribeTopic>;

// A cheap hash that agrees with SubscribeTopic's equality (qos left out), for the
// node's own hashed containers.
struct SubscribeTopicHash {
    size_t operator()(const SubscribeTopic& s) const noexcept {
        size_t h = std::hash<std::string_view>{}(s.clientId());
        h = h * 31 + std::hash<std::string_view>{}(s.topic());
        return h * 31 + (s.share() ? 1 : 0);
    }
    size_t operator()(const SubscriptionPtr& s) const noexcept { return (*this)(*s); }
};

// SubscribeTopic's equality through the shared pointers of stored subscriptions.
struct SubscriptionEq {
    bool operator()(const SubscriptionPtr& a, const SubscriptionPtr& b) const noexcept {
        return *a == *b;
    }
};

}  // namespace halvik
