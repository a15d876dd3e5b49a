#pragma once
// The balancing strategy of shared subscriptions, named by its constant in "mqtt.json".

#include <optional>
#include <string_view>

namespace halvik {

enum class Strategy { HASH, RANDOM };

constexpr std::string_view strategyName(Strategy s) {
    return s == Strategy::HASH ? "HASH" : "RANDOM";
}

// Exact constant name only: "Hash" or "random" are no strategy.
constexpr std::optional<Strategy> parseStrategy(std::string_view name) {
    if (name == "HASH")
        return Strategy::HASH;
    if (name == "RANDOM")
        return Strategy::RANDOM;
    return std::nullopt;
}

}  // namespace halvik
