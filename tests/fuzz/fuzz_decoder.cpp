// libFuzzer entry point on the MQTT frame decoder.
//
// Input: byte 0 picks the starting form (bits 0-1) and the feed size (bits 2-7),
// byte 1 the maximum packet size; the rest is the connection's byte stream.
// Every decoded message must print, encode, and decode from its own encoding to
// an equal message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "halvik/codec/Codec.h"

using namespace halvik::codec;

namespace {

void checkRoundTrip(const MqttMessage& m, MqttVersion form) {
    (void)toString(m);
    std::vector<uint8_t> wire;
    if (!encode(m, form, wire))
        __builtin_trap();
    FrameDecoder again(kMaxRemainingLength, form);
    again.feed(wire);
    DecodeResult r = again.next();
    const auto* back = std::get_if<MqttMessage>(&r);
    if (!back || !(*back == m))
        __builtin_trap();
    if (again.buffered() != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    const uint32_t maxSize = data[1] < 0x80 ? 8u * (data[1] + 1u) : kMaxRemainingLength;
    const std::span<const uint8_t> stream(data + 2, size - 2);
    const size_t chunk = (control >> 2) + 1;

    std::optional<MqttVersion> start;
    if ((control & 0x03) == 1)
        start = MqttVersion::MQTT_3_1;
    if ((control & 0x03) == 2)
        start = MqttVersion::MQTT_5;
    FrameDecoder decoder = start ? FrameDecoder(maxSize, *start) : FrameDecoder(maxSize);
    MqttVersion form = start.value_or(MqttVersion::MQTT_3_1_1);

    bool failed = false;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        decoder.feed(stream.subspan(pos, std::min(chunk, stream.size() - pos)));
        for (;;) {
            DecodeResult r = decoder.next();
            if (auto* m = std::get_if<MqttMessage>(&r)) {
                if (failed)
                    __builtin_trap();  // nothing after a failure
                const auto* connect = std::get_if<ConnectMessage>(m);
                checkRoundTrip(*m, connect ? connect->version : form);
                if (connect)
                    form = connect->version;
                continue;
            }
            if (auto* e = std::get_if<DecodeError>(&r)) {
                (void)e->toString();
                if (failed)
                    __builtin_trap();  // a failure is reported once
                failed = true;
            }
            break;
        }
        // After a failure nothing is held.
        if (failed && decoder.buffered() != 0)
            __builtin_trap();
    }
    return 0;
}
