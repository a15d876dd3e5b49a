#pragma once
// One subscription: client, filter as stored, requested QoS, shared flag.
// Equality and hash ignore the QoS: one subscription per client, filter and flag.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "halvik/util/Values.h"

namespace halvik {

class SubscribeTopic {
public:
    SubscribeTopic() = default;
    SubscribeTopic(std::string clientId, std::string topic, int32_t qos, bool share)
        : clientId_(std::move(clientId)), topic_(std::move(topic)), qos_(qos), share_(share) {}

    const std::string& clientId() const { return clientId_; }
    const std::string& topic() const { return topic_; }
    int32_t qos() const { return qos_; }
    bool share() const { return share_; }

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
};

// A cheap hash that agrees with SubscribeTopic's equality (qos left out), for the
// node's own hashed containers.
struct SubscribeTopicHash {
    size_t operator()(const SubscribeTopic& s) const noexcept {
        size_t h = std::hash<std::string_view>{}(s.clientId());
        h = h * 31 + std::hash<std::string_view>{}(s.topic());
        return h * 31 + (s.share() ? 1 : 0);
    }
};

}  // namespace halvik
