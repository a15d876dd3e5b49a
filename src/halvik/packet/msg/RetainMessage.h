#pragma once
// One retained message. Equality and hash look at the topic alone, so the
// store keeps one message per topic and a deletion key finds the stored one.

#include <cstdint>
#include <optional>
#include <string>

#include "halvik/packet/pair/Pairs.h"
#include "halvik/util/Saturating.h"
#include "halvik/util/Values.h"

namespace halvik {

// A retained message's creation time and lifetime, in milliseconds.
class RetainExpire {
public:
    virtual ~RetainExpire() = default;
    virtual int64_t getCreateTime() const = 0;
    virtual int64_t getExpireTime() const = 0;
};

class RetainMessage final : public RetainExpire {
public:
    RetainMessage(int64_t createTime, int64_t expireTime, std::string clientId,
                  std::string clientIp, int32_t messageId, std::string topic, int32_t qos,
                  SharedBytes payload, bool retain, bool dup, bool retry, int64_t timestamp,
                  std::optional<PublishPair> pair)
        : createTime_(createTime),
          expireTime_(expireTime),
          clientId_(std::move(clientId)),
          clientIp_(std::move(clientIp)),
          messageId_(messageId),
          topic_(std::move(topic)),
          qos_(qos),
          payload_(std::move(payload)),
          retain_(retain),
          dup_(dup),
          retry_(retry),
          timestamp_(timestamp),
          pair_(std::move(pair)) {}

    // The deletion key of a topic: equal to the stored message of that topic.
    static RetainMessage deletionKey(std::string topic) {
        return RetainMessage(0, 0, {}, {}, 0, std::move(topic), 0, nullptr, false, false, false, 0,
                             std::nullopt);
    }

    int64_t getCreateTime() const override { return createTime_; }
    int64_t getExpireTime() const override { return expireTime_; }
    // Alive up to and including createTime + expireTime (held at the end of time).
    bool isExpired(int64_t nowMs) const { return nowMs > saturatingAdd(createTime_, expireTime_); }

    const std::string& getTopic() const { return topic_; }
    const std::string& clientId() const { return clientId_; }
    const std::string& clientIp() const { return clientIp_; }
    int32_t messageId() const { return messageId_; }
    int32_t qos() const { return qos_; }
    const SharedBytes& payload() const { return payload_; }
    bool retain() const { return retain_; }
    bool dup() const { return dup_; }
    bool retry() const { return retry_; }
    int64_t timestamp() const { return timestamp_; }
    const std::optional<PublishPair>& pair() const { return pair_; }

    bool operator==(const RetainMessage& o) const { return topic_ == o.topic_; }
    int32_t hashCode() const { return hashFold(1, textHash(topic_)); }

private:
    int64_t createTime_;
    int64_t expireTime_;
    std::string clientId_;
    std::string clientIp_;
    int32_t messageId_;
    std::string topic_;
    int32_t qos_;
    SharedBytes payload_;
    bool retain_;
    bool dup_;
    bool retry_;
    int64_t timestamp_;
    std::optional<PublishPair> pair_;
};

}  // namespace halvik
