#pragma once
// Chooses one member of a shared-subscription group for a message.

#include <string_view>
#include <vector>

namespace halvik {

template <typename T>
class LoadBalancer {
public:
    virtual ~LoadBalancer() = default;
    // One of the candidates (never empty) for the key, the publisher's client identifier.
    virtual const T& select(const std::vector<T>& candidates, std::string_view key) = 0;
};

}  // namespace halvik
