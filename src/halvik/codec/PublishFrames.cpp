#include "halvik/codec/PublishFrames.h"

#include "halvik/codec/Encoder.h"

namespace halvik::codec {

std::span<uint8_t> PublishFrames::add(const Key& key, const PublishMessage& message) {
    Entry& e = entries_.emplace_back(Entry{key, {}});
    if (!encode(message, key.form, e.bytes))
        e.bytes.clear();
    return e.bytes;
}

void PublishFrames::patchId(std::span<uint8_t> frame, uint16_t id) {
    if (frame.empty() || ((frame[0] >> 1) & 0x03) == 0)
        return;
    // Fixed header: the type byte, then the remaining length in 1 to 4 bytes.
    size_t at = 1;
    while (at < frame.size() && at < 5 && (frame[at] & 0x80) != 0)
        ++at;
    ++at;
    // The topic name's length and bytes come before the identifier.
    if (at + 2 > frame.size())
        return;
    at += 2 + ((size_t{frame[at]} << 8) | frame[at + 1]);
    if (at + 2 > frame.size())
        return;
    frame[at] = static_cast<uint8_t>(id >> 8);
    frame[at + 1] = static_cast<uint8_t>(id & 0xFF);
}

}  // namespace halvik::codec
