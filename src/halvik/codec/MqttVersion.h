#pragma once
// The protocol version a connection speaks, named by its CONNECT.

#include <cstdint>
#include <string>

namespace halvik::codec {

enum class MqttVersion { MQTT_3_1, MQTT_3_1_1, MQTT_5 };

inline const char* versionName(MqttVersion v) {
    switch (v) {
        case MqttVersion::MQTT_3_1:
            return "MQTT_3_1";
        case MqttVersion::MQTT_3_1_1:
            return "MQTT_3_1_1";
        case MqttVersion::MQTT_5:
            return "MQTT_5";
    }
    return "UNKNOWN";
}

// Text and hash of a version as a component of a value record.
inline std::string toText(MqttVersion v) {
    return versionName(v);
}
inline int32_t hashOf(MqttVersion v) {
    return static_cast<int32_t>(v);
}

}  // namespace halvik::codec
