// The client registry: replacement, identity-guarded removal, concurrency.

#include <gtest/gtest.h>

#include <thread>

#include "halvik/endpoint/MqttEndpointRegistry.h"
#include "support/FakeEndpoint.h"

namespace halvik {
namespace {

// Exercises a map from client identifier to endpoint, first on one thread and then under
// contention. Registering an endpoint returns the one it displaced, or null for a new identifier,
// and a lookup returns the latest. Removal takes the endpoint itself and succeeds just for the
// current holder, so late cleanup of a displaced connection cannot drop its successor. The tests
// build endpoints with equal identifiers here and tell them apart by pointer.
std::shared_ptr<test::FakeEndpoint> endpoint(std::string id) {
    return std::make_shared<test::FakeEndpoint>(std::move(id));
}

TEST(MqttEndpointRegistryTest, NewerConnectionReplacesAndSurvivesTheOldOnesRemoval) {
    MqttEndpointRegistry registry;
    auto first = endpoint("c1");
    auto second = endpoint("c1");
    EXPECT_EQ(registry.getEndpoint("c1"), nullptr);
    EXPECT_EQ(registry.registry(first), nullptr);
    EXPECT_EQ(registry.registry(second), first);
    EXPECT_EQ(registry.getEndpoint("c1"), second);

    EXPECT_FALSE(registry.remove(first));
    EXPECT_EQ(registry.getEndpoint("c1"), second);
    EXPECT_TRUE(registry.remove(second));
    EXPECT_EQ(registry.getEndpoint("c1"), nullptr);
    EXPECT_FALSE(registry.remove(second));
    EXPECT_EQ(registry.size(), 0u);
}

TEST(MqttEndpointRegistryTest, ClientsAreKeptApartAndEmptyIdentifiersShareOneEntry) {
    MqttEndpointRegistry registry;
    auto a = endpoint("a");
    auto b = endpoint("b");
    auto e1 = endpoint("");
    auto e2 = endpoint("");
    registry.registry(a);
    registry.registry(b);
    registry.registry(e1);
    // The empty identifier is an ordinary key: e2 displaces e1, which leaves three entries ("a",
    // "b" and "") from four registrations.
    EXPECT_EQ(registry.registry(e2), e1);
    EXPECT_EQ(registry.getEndpoint("a"), a);
    EXPECT_EQ(registry.getEndpoint("b"), b);
    EXPECT_EQ(registry.getEndpoint(""), e2);
    EXPECT_EQ(registry.size(), 3u);
}

TEST(MqttEndpointRegistryTest, RacingRegistrationsLeaveOneEndpointPerClient) {
    MqttEndpointRegistry registry;
    constexpr int kThreads = 4;
    constexpr int kClients = 200;
    std::vector<std::vector<std::shared_ptr<test::FakeEndpoint>>> mine(kThreads);
    std::vector<std::vector<EndpointPtr>> replaced(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kClients; ++c)
            mine[t].push_back(endpoint("c" + std::to_string(c)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. A thread appends to its own
        // replaced[t] alone, so these vectors need no lock and the registry is the one contended
        // object.
        threads.emplace_back([&, t] {
            for (const auto& ep : mine[t]) {
                if (auto old = registry.registry(ep))
                    replaced[t].push_back(old);
                (void)registry.getEndpoint(ep->getClientId());
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Every registration but the last one per client was replaced exactly once.
    size_t replacedCount = 0;
    for (const auto& r : replaced)
        replacedCount += r.size();
    // 4 threads register 200 identifiers each, 800 calls in all. The first call per identifier
    // returns null, which leaves 600 displaced endpoints.
    EXPECT_EQ(replacedCount, static_cast<size_t>((kThreads - 1) * kClients));
    EXPECT_EQ(registry.size(), static_cast<size_t>(kClients));

    // Removing everyone's endpoints at once empties the map; only the holder succeeds.
    std::atomic<int> removed{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const auto& ep : mine[t]) {
                // 800 removals compete for 200 entries, and the 600 displaced endpoints must get
                // false.
                if (registry.remove(ep))
                    ++removed;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(removed.load(), kClients);
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace halvik
