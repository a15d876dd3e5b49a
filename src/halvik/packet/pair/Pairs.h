/*
 * Holds decoded properties as plain structs that packets keep in a std::optional. Each struct
 * lists its components twice, by name in kFields and by reference in tie(), and the two orders
 * have to match. Plain integers start at 0 and cannot tell an absent property from a zero one;
 * where the difference matters, the component is an optional. PublishPair also writes its own text
 * form and can be built from a WillPair, which is how a will's properties reach its publication.
 */
#pragma once
// The MQTT 5 properties of one received packet, as named, typed components.
// A packet carries its group only when its connection speaks MQTT 5.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvik/util/Record.h"
#include "halvik/util/Values.h"

namespace halvik {

// User Property entries (name, value) in wire order, duplicates included.
using UserProperties = std::vector<std::pair<std::string, std::string>>;

struct ConnectPair : Record<ConnectPair> {
    // Signed storage for a property that MQTT defines as an unsigned four-byte number: anything
    // above 2147483647 can only appear here as a negative value. Convert to uint32_t before doing
    // arithmetic or comparing.
    int32_t sessionExpiry = 0;
    int32_t receiveMaximum = 0;
    int32_t maxPacketSize = 0;
    int32_t maxTopicAliasMaximum = 0;
    int32_t requestResponseInformation = 0;
    int32_t requestProblemInformation = 0;
    UserProperties userProperty;
    std::optional<std::string> authMethod;
    SharedBytes authData;

    static constexpr std::string_view kName = "ConnectPair";
    static constexpr std::array<std::string_view, 9> kFields{"sessionExpiry",
                                                             "receiveMaximum",
                                                             "maxPacketSize",
                                                             "maxTopicAliasMaximum",
                                                             "requestResponseInformation",
                                                             "requestProblemInformation",
                                                             "userProperty",
                                                             "authMethod",
                                                             "authData"};
    auto tie() const {
        return std::tie(sessionExpiry, receiveMaximum, maxPacketSize, maxTopicAliasMaximum,
                        requestResponseInformation, requestProblemInformation, userProperty,
                        authMethod, authData);
    }
};

struct WillPair : Record<WillPair> {
    // Concerns when the will is published, not the message itself, so PublishPair::fromWill() does
    // not carry it over.
    int32_t willDelayInterval = 0;
    int32_t payloadFormatIndicator = 0;
    int32_t messageExpiryInterval = 0;
    std::optional<std::string> contextType;
    std::optional<std::string> responseTopic;
    SharedBytes correlationData;
    UserProperties userProperty;

    static constexpr std::string_view kName = "WillPair";
    static constexpr std::array<std::string_view, 7> kFields{
        "willDelayInterval", "payloadFormatIndicator", "messageExpiryInterval", "contextType",
        "responseTopic",     "correlationData",        "userProperty"};
    auto tie() const {
        return std::tie(willDelayInterval, payloadFormatIndicator, messageExpiryInterval,
                        contextType, responseTopic, correlationData, userProperty);
    }
};

struct PublishPair : Record<PublishPair> {
    int8_t payloadFormatIndicator = 0;
    // In seconds, with 0 read as no expiry. PublishPacket::remainingExpiry() converts it to
    // unsigned, so a negative value stands for a long interval.
    int32_t publicationExpiryInterval = 0;
    int32_t topicAlias = 0;
    std::optional<std::string> responseTopic;
    SharedBytes correlationData;
    UserProperties userProperty;
    // The Content Type (0x03), carried on to subscribers with the rest.
    std::optional<std::string> contentType;

    static constexpr std::string_view kName = "PublishPair";
    // toString() picks names from this array by index, so reordering it means changing the indexes
    // there as well as tie().
    static constexpr std::array<std::string_view, 7> kFields{"payloadFormatIndicator",
                                                             "publicationExpiryInterval",
                                                             "topicAlias",
                                                             "responseTopic",
                                                             "correlationData",
                                                             "userProperty",
                                                             "contentType"};
    // contentType is part of the tuple whether present or not, so two pairs that differ only in it
    // are unequal, although the text form may leave it out.
    auto tie() const {
        return std::tie(payloadFormatIndicator, publicationExpiryInterval, topicAlias,
                        responseTopic, correlationData, userProperty, contentType);
    }

    // The six-component text form; contentType is listed last, only when present.
    std::string toString() const {
        // Written out by hand because the last component is conditional; a component added to
        // tie() does not show up here by itself.
        TextForm form(kName);
        form.field(kFields[0], toText(payloadFormatIndicator))
            .field(kFields[1], toText(publicationExpiryInterval))
            .field(kFields[2], toText(topicAlias))
            .field(kFields[3], toText(responseTopic))
            .field(kFields[4], toText(correlationData))
            .field(kFields[5], toText(userProperty));
        // Without a content type the text ends at userProperty, with no empty entry. An empty but
        // present string is still listed.
        if (contentType)
            form.field(kFields[6], *contentType);
        return form.str();
    }

    // The properties of a will, as its publication carries them. The will's
    // Payload Format Indicator keeps its low 8 bits, as a PUBLISH's does.
    static PublishPair fromWill(const WillPair& will) {
        // Starts from the defaults, so topicAlias stays 0: a will has no alias to pass on.
        PublishPair pair;
        // Narrowing keeps the low byte: 1 stays 1, and 257 becomes 1.
        pair.payloadFormatIndicator = static_cast<int8_t>(will.payloadFormatIndicator);
        pair.publicationExpiryInterval = will.messageExpiryInterval;
        pair.responseTopic = will.responseTopic;
        pair.correlationData = will.correlationData;
        pair.userProperty = will.userProperty;
        // The will's contextType is the value that becomes contentType; the two names differ, the
        // property is the same.
        pair.contentType = will.contextType;
        return pair;
    }
};

// Shared by PUBACK, PUBREC, PUBREL and PUBCOMP, so a component added here appears on all four.
struct AckPair : Record<AckPair> {
    std::optional<std::string> reason;  // the Reason String; the reason code is on the packet
    UserProperties userProperty;

    static constexpr std::string_view kName = "AckPair";
    static constexpr std::array<std::string_view, 2> kFields{"reason", "userProperty"};
    auto tie() const { return std::tie(reason, userProperty); }
};

struct SubPair : Record<SubPair> {
    // 0 can mean absent, since MQTT does not allow a Subscription Identifier of 0.
    int32_t subIdentifier = 0;
    UserProperties userProperty;

    static constexpr std::string_view kName = "SubPair";
    static constexpr std::array<std::string_view, 2> kFields{"subIdentifier", "userProperty"};
    auto tie() const { return std::tie(subIdentifier, userProperty); }
};

struct UnSubPair : Record<UnSubPair> {
    UserProperties userProperty;

    static constexpr std::string_view kName = "UnSubPair";
    static constexpr std::array<std::string_view, 1> kFields{"userProperty"};
    // Still a tuple, with a single element, so it has the same form as the other groups.
    auto tie() const { return std::tie(userProperty); }
};

struct DisconnectPair : Record<DisconnectPair> {
    // Signed, so codes from 0x80 up are negative: 0x8E is held as -114.
    int8_t reason = 0;
    // Optional because 0 is a meaningful value: in MQTT it ends the session when the connection
    // closes, whereas absence changes nothing.
    std::optional<int32_t> sessionExpiryInterval;  // absent: the CONNECT's stays
    UserProperties userProperty;

    static constexpr std::string_view kName = "DisconnectPair";
    static constexpr std::array<std::string_view, 3> kFields{"reason", "sessionExpiryInterval",
                                                             "userProperty"};
    auto tie() const { return std::tie(reason, sessionExpiryInterval, userProperty); }
};

// The reason sits in third place here, not first as in DisconnectPair, and the last component is
// named userProperties; kFields and tie() follow that.
struct AuthPair : Record<AuthPair> {
    std::optional<std::string> authMethod;
    SharedBytes authData;
    int8_t reason = 0;
    UserProperties userProperties;

    static constexpr std::string_view kName = "AuthPair";
    static constexpr std::array<std::string_view, 4> kFields{"authMethod", "authData", "reason",
                                                             "userProperties"};
    auto tie() const { return std::tie(authMethod, authData, reason, userProperties); }
};

}  // namespace halvik
