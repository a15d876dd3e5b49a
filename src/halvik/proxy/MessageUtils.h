#pragma once
// Copies a view of bytes into an array of its own, so that it outlives the
// buffer it came from; the view is left as it was.

#include <cstdint>
#include <span>
#include <vector>

namespace halvik::proxy {

struct MessageUtils {
    static std::vector<uint8_t> readByteBuf(std::span<const uint8_t> buffer) {
        return std::vector<uint8_t>(buffer.begin(), buffer.end());
    }
};

}  // namespace halvik::proxy

namespace halvik {
using proxy::MessageUtils;
}  // namespace halvik
