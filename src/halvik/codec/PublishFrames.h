#pragma once
// A publication's PUBLISH frames, encoded once per distinct form and reused for
// every copy: a copy differs from the others of its form only in the packet
// identifier, which is rewritten in place. Not thread-safe; one fan-out owns one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halvik/codec/Messages.h"
#include "halvik/codec/MqttVersion.h"

namespace halvik::codec {

class PublishFrames {
public:
    // What makes two copies' frames differ, apart from the packet identifier.
    struct Key {
        MqttVersion form = MqttVersion::MQTT_3_1_1;
        uint8_t qos = 0;
        bool dup = false;
        bool retain = false;
        bool properties = false;         // the copy carries the publication's properties
        std::optional<uint32_t> expiry;  // their Message Expiry Interval, when carried
        bool operator==(const Key&) const = default;
    };

    // The frame of `key`; the first call for a key encodes the message that
    // `build()` returns. The caller patches the packet identifier of each copy into
    // it (patchId) before sending it. Empty when the message cannot be encoded.
    template <typename Build>
    std::span<uint8_t> get(const Key& key, Build&& build) {
        for (Entry& e : entries_)
            if (e.key == key)
                return e.bytes;
        return add(key, build());
    }

    // Writes a QoS 1 or 2 frame's packet identifier; a QoS 0 frame is left as it is.
    static void patchId(std::span<uint8_t> frame, uint16_t id);

private:
    struct Entry {
        Key key;
        std::vector<uint8_t> bytes;
    };
    std::span<uint8_t> add(const Key& key, const PublishMessage& message);

    std::vector<Entry> entries_;
};

}  // namespace halvik::codec
