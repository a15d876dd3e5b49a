/*
 * Provides a value type whose equality and hash rest on the same three fields, with no setters to
 * change one of them alone.
 */
#pragma once
// The key of one pending retransmission: (client identifier, message-id space, packet id).

#include <cstdint>
#include <string>

#include "halvik/util/Values.h"

namespace halvik {

class RetryMessage {
public:
    RetryMessage() = default;
    RetryMessage(std::string clientId, int32_t optCode, int32_t messageId)
        : clientId_(std::move(clientId)), optCode_(optCode), messageId_(messageId) {}

    const std::string& clientId() const { return clientId_; }
    int32_t optCode() const { return optCode_; }
    int32_t messageId() const { return messageId_; }

    // The integers are compared first, so keys that differ in either one skip the string
    // comparison.
    bool operator==(const RetryMessage& o) const {
        return optCode_ == o.optCode_ && messageId_ == o.messageId_ && clientId_ == o.clientId_;
    }
    // Must fold in no field that operator== ignores, or equal keys could hash differently and a
    // hash lookup would miss them.
    int32_t hashCode() const {
        int32_t h = hashFold(1, textHash(clientId_));
        h = hashFold(h, optCode_);
        return hashFold(h, messageId_);
    }
    std::string toString() const {
        return TextForm("RetryMessage")
            .field("clientId", clientId_)
            .field("optCode", std::to_string(optCode_))
            .field("messageId", std::to_string(messageId_))
            .str();
    }

private:
    std::string clientId_;
    int32_t optCode_ = 0;
    int32_t messageId_ = 0;
};

}  // namespace halvik
