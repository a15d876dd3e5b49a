#include "halvik/topic/MqttTopicRegistry.h"

#include "halvik/api/Subscriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace halvik {
namespace {

// A handle that only has to be told apart from another.
struct StubSubscriber final : Subscriber {
    explicit StubSubscriber(std::string clientId) : id(std::move(clientId)) {}
    const std::string& clientId() const override { return id; }
    OutboundSessionPtr outbound() const override { return nullptr; }
    OutboundSessionPtr connectedOutbound() const override { return nullptr; }
    bool retired() const override { return false; }
    std::string id;
};

// QoS takes no part in equality, so a call that leaves it out still names a subscription stored
// with another QoS; the removals and comparisons below depend on that.
SubscribeTopic sub(const std::string& client, const std::string& filter, int32_t qos = 0,
                   bool share = false) {
    return SubscribeTopic(client, filter, qos, share);
}

TEST(MqttTopicRegistry, EqualSubscriptionKeepsFirstQos) {
    MqttTopicRegistry registry;
    EXPECT_TRUE(registry.addTopicSubscribe("a/b", sub("c1", "a/b", 1)));
    EXPECT_FALSE(registry.addTopicSubscribe("a/b", sub("c1", "a/b", 2)));
    EXPECT_TRUE(registry.addTopicSubscribe("a/b", sub("c1", "a/b", 1, true)));
    EXPECT_TRUE(registry.addTopicSubscribe("a/b", sub("c2", "a/b", 1)));
    // 'a/b/' reaches the same node but is another subscription.
    EXPECT_TRUE(registry.addTopicSubscribe("a/b/", sub("c1", "a/b/", 0)));

    const auto found = registry.searchTopicSubscribe("a/b");
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(*found[0], sub("c1", "a/b"));
    EXPECT_EQ(found[0]->qos(), 1);
    EXPECT_EQ(*found[3], sub("c1", "a/b/"));
}

TEST(MqttTopicRegistry, OneSubscriptionIsStoredUnderOneFilterOnly) {
    MqttTopicRegistry registry;
    EXPECT_TRUE(registry.addTopicSubscribe("a/b", sub("c1", "g/a/b", 1, true)));
    EXPECT_FALSE(registry.addTopicSubscribe("g/a/b", sub("c1", "g/a/b", 2, true)));
    EXPECT_TRUE(registry.searchTopicSubscribe("g/a/b").empty());
    registry.removeTopicSubscribe("g/a/b", sub("c1", "g/a/b", 0, true));  // not stored there
    const auto found = registry.searchTopicSubscribe("a/b");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->qos(), 1);
    registry.removeTopicSubscribe("a/b", sub("c1", "g/a/b", 0, true));
    EXPECT_TRUE(registry.searchTopicSubscribe("a/b").empty());
}

// The QoS and the subscriber handle: a client whose old handle was retired stores its
// new one over the old subscription.
TEST(MqttTopicRegistry, ReplaceChangesQosAndHandleInPlace) {
    MqttTopicRegistry registry;
    auto before = std::make_shared<StubSubscriber>("c1");
    auto after = std::make_shared<StubSubscriber>("c1");
    EXPECT_TRUE(registry.replaceTopicSubscribe("a/+", sub("c1", "a/+", 0).withSubscriber(before)));
    EXPECT_TRUE(registry.addTopicSubscribe("a/+", sub("c2", "a/+", 0)));
    EXPECT_FALSE(registry.replaceTopicSubscribe("a/+", sub("c1", "a/+", 2).withSubscriber(after)));

    const auto found = registry.searchTopicSubscribe("a/x");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->clientId(), "c1");  // kept its place
    EXPECT_EQ(found[0]->qos(), 2);
    EXPECT_EQ(found[0]->subscriber(), SubscriberPtr(after));
    EXPECT_EQ(found[1]->clientId(), "c2");
    // Neither the tree nor the client index holds the replaced handle.
    EXPECT_EQ(before.use_count(), 1);

    // A replaced subscription is still removed by an equal key and found by removeAllOf.
    registry.removeTopicSubscribe("a/+", sub("c1", "a/+"));
    EXPECT_EQ(registry.searchTopicSubscribe("a/x").size(), 1u);
    EXPECT_EQ(registry.removeAllOf("c1"), 0u);
}

TEST(MqttTopicRegistry, RemoveAllOfTakesEveryFilterOfTheClient) {
    MqttTopicRegistry registry;
    registry.addTopicSubscribe("a/b", sub("c1", "a/b"));
    registry.addTopicSubscribe("#", sub("c1", "#"));
    registry.addTopicSubscribe("/", sub("c1", "/"));
    // A shared subscription stored as 'g/a/b' and indexed under its filter 'a/b'.
    registry.addTopicSubscribe("a/b", sub("c1", "g/a/b", 1, true));
    registry.addTopicSubscribe("a/b", sub("c2", "a/b"));
    registry.addTopicSubscribe("x", sub("c1", "x"));
    registry.removeTopicSubscribe("x", sub("c1", "x"));

    EXPECT_EQ(registry.searchTopicSubscribe("a/b").size(), 4u);
    EXPECT_EQ(registry.removeAllOf("c1"), 4u);
    const auto found = registry.searchTopicSubscribe("a/b");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->clientId(), "c2");
    EXPECT_TRUE(registry.searchTopicSubscribe("/").empty());
    EXPECT_EQ(registry.removeAllOf("c1"), 0u);

    // The client can subscribe again afterwards.
    EXPECT_TRUE(registry.addTopicSubscribe("a/b", sub("c1", "a/b")));
    EXPECT_EQ(registry.searchTopicSubscribe("a/b").size(), 2u);
}

TEST(MqttTopicRegistry, KeysWithoutLevelsUnsubscribe) {
    MqttTopicRegistry registry;
    ASSERT_TRUE(registry.addTopicSubscribe("/", sub("c1", "/")));
    // '/' and '//' reduce to the same single empty level but differ as filter text, so they share
    // a node and each needs its own removal.
    ASSERT_TRUE(registry.addTopicSubscribe("//", sub("c1", "//")));
    EXPECT_EQ(registry.searchTopicSubscribe("/").size(), 2u);
    registry.removeTopicSubscribe("/", sub("c1", "/"));
    registry.removeTopicSubscribe("//", sub("c1", "//"));
    EXPECT_TRUE(registry.searchTopicSubscribe("/").empty());
    EXPECT_TRUE(registry.searchTopicSubscribe("").empty());
}

TEST(MqttTopicRegistry, ConcurrentInsertionsThroughOnePathShareNodes) {
    MqttTopicRegistry registry;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // A name unique to thread and round keeps an add from being refused as a
                // duplicate, so the final count is exact.
                const std::string client = "c" + std::to_string(t) + "-" + std::to_string(i);
                registry.addTopicSubscribe("x/y/z", sub(client, "x/y/z"));
                registry.addTopicSubscribe("x/+/z", sub(client, "x/+/z"));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Both filters match, giving 2 * 8 * 200 = 3200. Had two threads each made a node for the same
    // level, the subscriptions under one of them would be missing.
    EXPECT_EQ(registry.searchTopicSubscribe("x/y/z").size(), 2u * kThreads * kPerThread);
}

// Searches run while the subscription's QoS is replaced and other subscriptions come
// and go: the replaced subscription is never missing from a result.
TEST(MqttTopicRegistry, SearchNeverMissesAReplacedSubscription) {
    MqttTopicRegistry registry;
    registry.addTopicSubscribe("s/+", sub("steady", "s/+", 0));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                bool seen = false;
                for (const auto& s : registry.searchTopicSubscribe("s/1")) {
                    seen |= s->clientId() == "steady";
                }
                if (!seen)
                    misses.fetch_add(1);
            }
        });
    }
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string client = "churn" + std::to_string(i % 16);
            registry.addTopicSubscribe("s/+", sub(client, "s/+"));
            registry.removeTopicSubscribe("s/+", sub(client, "s/+"));
        }
    });
    for (int i = 0; i < 5000; ++i) {
        registry.replaceTopicSubscribe("s/+", sub("steady", "s/+", i % 3));
    }
    churn.join();
    stop.store(true);
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(misses.load(), 0);
}

TEST(MqttTopicRegistry, ConcurrentRemoveAllOfLeavesIndexAndTreeInStep) {
    MqttTopicRegistry registry;
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        while (!stop.load())
            registry.removeAllOf("c1");
    });
    for (int i = 0; i < 3000; ++i) {
        // Each of the 50 filters comes up 60 times, so an add may meet its earlier copy or find it
        // already removed. Results are ignored because they depend on timing.
        const std::string filter = "f/" + std::to_string(i % 50);
        registry.addTopicSubscribe(filter, sub("c1", filter));
        if (i % 3 == 0)
            registry.removeTopicSubscribe(filter, sub("c1", filter));
    }
    stop.store(true);
    remover.join();
    // The remover may have seen the flag before the last additions, so one more call takes what is
    // left. A subscription still found after it would be in the tree but unknown to removeAllOf.
    registry.removeAllOf("c1");
    EXPECT_TRUE(registry.searchTopicSubscribe("f/7").empty());
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(registry.searchTopicSubscribe("f/" + std::to_string(i)).empty());
    }
}

// SUBSCRIBE/UNSUBSCRIBE pairs of fresh deep filters, and clients whose subscriptions end
// with their session, leave the tree as it was before them.
TEST(MqttTopicRegistry, ChurnOfDeepFiltersReturnsTheTreeToItsBaseline) {
    MqttTopicRegistry registry;
    registry.addTopicSubscribe("keep/+/x", sub("steady", "keep/+/x"));
    registry.addTopicSubscribe("d/0/#", sub("steady", "d/0/#"));
    const size_t baseline = registry.nodeCount();
    // The nodes are keep, +, x, d, 0 and #; the root is not counted.
    ASSERT_EQ(baseline, 6u);

    for (int round = 0; round < 12; ++round) {
        // 7000 levels, sharing the first two with a steady filter, fresh below.
        std::string filter = "d/0";
        for (int level = 0; level < 6998; ++level)
            filter += "/" + std::to_string(round) + "-" + std::to_string(level % 7);
        const std::string client = "c" + std::to_string(round % 3);
        ASSERT_TRUE(registry.addTopicSubscribe(filter, sub(client, filter)));
        ASSERT_TRUE(registry.addTopicSubscribe(filter, sub("other", filter, 1, true)));
        ASSERT_TRUE(registry.addTopicSubscribe(filter + "/+", sub(client, filter + "/+")));
        // 7000 levels less the shared 'd' and '0' leave 6998 new nodes, and the "+" below adds
        // one.
        EXPECT_EQ(registry.nodeCount(), baseline + 6999);
        registry.removeTopicSubscribe(filter, sub(client, filter));
        registry.removeTopicSubscribe(filter, sub("other", filter, 0, true));
        EXPECT_EQ(registry.nodeCount(), baseline + 6999);  // the "+" below still holds one
        // This client's other subscription was removed by key above, so one is left. Taking it
        // empties the "+" node and with it the whole fresh chain, up to '0', which still leads to
        // the steady "#".
        EXPECT_EQ(registry.removeAllOf(client), 1u);
        EXPECT_EQ(registry.nodeCount(), baseline);
    }
    EXPECT_EQ(registry.searchTopicSubscribe("keep/a/x").size(), 1u);
    EXPECT_EQ(registry.searchTopicSubscribe("d/0/z").size(), 1u);
    EXPECT_EQ(registry.removeAllOf("steady"), 2u);
    EXPECT_EQ(registry.nodeCount(), 0u);
}

}  // namespace
}  // namespace halvik
