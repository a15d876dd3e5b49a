#pragma once
// The will of a connection, kept on its endpoint from CONNECT until it closes.

#include <cstdint>
#include <string>

#include "halvik/util/Record.h"

namespace halvik {

struct WillMessage : Record<WillMessage> {
    bool isRetain = false;
    std::string willTopic;
    int32_t willQos = 0;
    SharedBytes willMessage;  // compared by identity

    WillMessage() = default;
    WillMessage(bool retain, std::string topic, int32_t qos, SharedBytes payload)
        : isRetain(retain),
          willTopic(std::move(topic)),
          willQos(qos),
          willMessage(std::move(payload)) {}

    static constexpr std::string_view kName = "WillMessage";
    static constexpr std::array<std::string_view, 4> kFields{"isRetain", "willTopic", "willQos",
                                                             "willMessage"};
    auto tie() const { return std::tie(isRetain, willTopic, willQos, willMessage); }
};

}  // namespace halvik
