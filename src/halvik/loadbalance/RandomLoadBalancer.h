#pragma once
// Chooses a member uniformly at random; the key is not used.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "halvik/loadbalance/LoadBalancer.h"

namespace halvik {

template <typename T>
class RandomLoadBalancer final : public LoadBalancer<T> {
public:
    // Seeded from the high-resolution clock, so each start draws another sequence.
    RandomLoadBalancer()
        : random_(static_cast<uint64_t>(
              std::chrono::high_resolution_clock::now().time_since_epoch().count())) {}

    const T& select(const std::vector<T>& candidates, std::string_view /*key*/) override {
        return candidates[next(candidates.size())];
    }

    // A uniform draw from 0 to n - 1 (n > 0). The generator is a SplitMix64 sequence
    // whose state advances by one atomic add, so concurrent draws never corrupt it.
    size_t next(size_t n) {
        uint64_t z = random_.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<size_t>((static_cast<unsigned __int128>(z) * n) >> 64);
    }

private:
    static constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
    std::atomic<uint64_t> random_;
};

}  // namespace halvik
