#pragma once
// Chooses the member at the publisher's text hash modulo the group size, so one
// publisher keeps reaching the same member while the group is unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "halvik/loadbalance/LoadBalancer.h"
#include "halvik/util/Values.h"

namespace halvik {

template <typename T>
class HashLoadBalancer final : public LoadBalancer<T> {
public:
    const T& select(const std::vector<T>& candidates, std::string_view key) override {
        return candidates[indexOf(textHash(key), candidates.size())];
    }

    // The non-negative remainder of hash by n (n > 0).
    static size_t indexOf(int32_t hash, size_t n) {
        const int64_t size = static_cast<int64_t>(n);
        int64_t r = static_cast<int64_t>(hash) % size;
        if (r < 0)
            r += size;
        return static_cast<size_t>(r);
    }
};

}  // namespace halvik
