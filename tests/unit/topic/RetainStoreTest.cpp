/*
 * Checks what a store of retained messages returns, replaces, deletes and expires. Messages are
 * stored under topic names and looked up by filter, the reverse of a subscription search, so
 * wildcards take effect in get and not in add. Conditional deletion goes by object identity, which
 * is why some tests hold on to the pointers they add. Lookups ignore age: a message past its
 * lifetime is returned until removeExpired takes it, and nodes left without a purpose are pruned
 * along with it.
 */
#include "halvik/topic/RetainStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace halvik {
namespace {

// Created at 1000 with a lifetime of 60000, so long past its end by the present clock; tests using
// it count on get not looking at age.
RetainStore::MessagePtr message(const std::string& topic, int32_t messageId = 1) {
    return std::make_shared<const RetainMessage>(1000, 60000, "pub", "/127.0.0.1", messageId, topic,
                                                 1, std::make_shared<const Bytes>(Bytes{1, 2, 3}),
                                                 true, false, false, 1000, std::nullopt);
}

// A message created at `created` that lives for `lifetime` milliseconds.
RetainStore::MessagePtr aged(const std::string& topic, int64_t created, int64_t lifetime) {
    return std::make_shared<const RetainMessage>(created, lifetime, "pub", "/127.0.0.1", 1, topic,
                                                 0, std::make_shared<const Bytes>(Bytes{1}), true,
                                                 false, false, created, std::nullopt);
}

std::vector<std::string> topics(const std::vector<RetainStore::MessagePtr>& found) {
    std::vector<std::string> out;
    for (const auto& m : found)
        out.push_back(m->getTopic());
    // Sorting makes comparisons independent of the order in which get walks the tree, so expected
    // lists must be sorted too.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RetainStore, AddReplacesTheMessageOfTheTopic) {
    RetainStore store;
    const auto first = message("a/b", 1);
    const auto second = message("a/b", 2);
    store.add("a/b", first);
    store.add("a/b", second);
    const auto found = store.get("a/b");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], second);
}

TEST(RetainStore, ExactFilterFindsItsOwnTextAndTrailingSlashVariants) {
    RetainStore store;
    store.add("a/b", message("a/b"));
    EXPECT_EQ(topics(store.get("a/b")), (std::vector<std::string>{"a/b"}));
    EXPECT_EQ(topics(store.get("a/b/")), (std::vector<std::string>{"a/b"}));
    EXPECT_TRUE(store.get("a").empty());
    EXPECT_TRUE(store.get("a/b/c").empty());

    // Same node as 'a/b' but another topic text, so it is kept beside the first message instead of
    // replacing it, and the del below takes only the text it names.
    store.add("a/b/", message("a/b/"));
    EXPECT_EQ(topics(store.get("a/b")), (std::vector<std::string>{"a/b", "a/b/"}));

    store.del("a/b");
    EXPECT_EQ(topics(store.get("a/b")), (std::vector<std::string>{"a/b/"}));
    store.del("a/b");  // nothing left under that text
    store.del("no/such/topic");
    EXPECT_EQ(topics(store.get("a/b")), (std::vector<std::string>{"a/b/"}));
}

TEST(RetainStore, WildcardFiltersFindEveryMatch) {
    RetainStore store;
    for (std::string t : {"a", "a/b", "a/c", "a/b/c", "b", "/x", "$SYS/load", "$SYS", "a/$x"}) {
        store.add(t, message(t));
    }
    struct Case {
        std::string_view filter;
        std::vector<std::string> found;  // sorted
    };
    // A leading separator makes an empty first level, hence '+/x' finds '/x'. Names whose first
    // level starts with '$' are hidden from filters that begin with a wildcard, so '#' omits
    // '$SYS/load' yet finds 'a/$x'. 'a/#' includes 'a' itself.
    const std::vector<Case> cases = {
        {"a/+", {"a/$x", "a/b", "a/c"}},
        {"a/#", {"a", "a/$x", "a/b", "a/b/c", "a/c"}},
        {"#", {"/x", "a", "a/$x", "a/b", "a/b/c", "a/c", "b"}},
        {"+", {"a", "b"}},
        {"+/b", {"a/b"}},
        {"+/x", {"/x"}},
        {"+/+/c", {"a/b/c"}},
        {"+/load", {}},
        {"$SYS/#", {"$SYS", "$SYS/load"}},
        {"$SYS/+", {"$SYS/load"}},
        {"a/b", {"a/b"}},
        {"c/#", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(topics(store.get(c.filter)), c.found) << "filter '" << c.filter << "'";
    }
}

TEST(RetainStore, StoredWildcardTopicIsAName) {
    RetainStore store;
    store.add("a/+", message("a/+"));  // a retained will may carry such a topic
    EXPECT_EQ(topics(store.get("a/+")), (std::vector<std::string>{"a/+"}));
    EXPECT_EQ(topics(store.get("a/#")), (std::vector<std::string>{"a/+"}));
    // This would match if the stored '+' acted as a wildcard; it is only the literal text of that
    // level.
    EXPECT_TRUE(store.get("a/x").empty());
}

TEST(RetainStore, ConditionalDeleteRemovesOnlyTheExpectedObject) {
    RetainStore store;
    const auto old = message("x", 1);
    const auto newer = message("x", 2);
    store.add("x", old);
    store.add("x", newer);
    // The two-argument form deletes only while the given object is still the stored one, so a
    // caller acting on `old` cannot drop its replacement.
    store.del("x", old);  // replaced meanwhile: stays
    ASSERT_EQ(store.get("x").size(), 1u);
    EXPECT_EQ(store.get("x")[0], newer);
    store.del("x", message("x", 2));  // equal by topic, but another object
    EXPECT_EQ(store.get("x").size(), 1u);
    store.del("x", newer);
    EXPECT_TRUE(store.get("x").empty());
}

TEST(RetainStore, ConcurrentReplacementIsNeverSeenAsAbsent) {
    RetainStore store;
    store.add("x", message("x", 0));
    std::atomic<bool> stop{false};
    std::atomic<int> absent{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // 'x' is replaced but never deleted, so exactly one message is due each time. '#'
                // may also return 'y', so there only an empty result counts as a failure.
                if (store.get("x").size() != 1)
                    absent.fetch_add(1);
                if (store.get("#").empty())
                    absent.fetch_add(1);
            }
        });
    }
    std::thread other([&] {
        for (int i = 0; i < 3000; ++i) {
            store.add("y", message("y", i));
            store.del("y");
        }
    });
    for (int i = 1; i <= 5000; ++i)
        store.add("x", message("x", i));
    other.join();
    stop.store(true);
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(absent.load(), 0);
    EXPECT_EQ(store.get("x")[0]->messageId(), 5000);
}

TEST(RetainStore, DeepTopicIsStoredAndFound) {
    // 32768 one-letter levels and 32767 separators make 65535 bytes, a depth at which a walk
    // recursing per level could exhaust the stack.
    std::string deep = "a";
    for (int i = 1; i < 32768; ++i)
        deep += "/a";
    RetainStore store;
    store.add(deep, message(deep));
    EXPECT_EQ(store.get(deep).size(), 1u);
    EXPECT_EQ(store.get("#").size(), 1u);
    EXPECT_EQ(store.get("a/#").size(), 1u);
    store.del(deep);
    EXPECT_TRUE(store.get("#").empty());
    EXPECT_EQ(store.nodeCount(), 0u);
}

TEST(RetainStore, DeletionsTakeOutNodesThatHoldNothing) {
    RetainStore store;
    const auto ab = message("a/b");
    store.add("a/b/c", message("a/b/c"));
    store.add("a/b", ab);
    store.add("x/y", message("x/y"));
    // One node per distinct level: a, a/b, a/b/c, x and x/y, without the root.
    EXPECT_EQ(store.nodeCount(), 5u);
    store.del("a/b/c");
    EXPECT_EQ(store.nodeCount(), 4u);
    store.del("a/b", message("a/b"));  // not the stored object: stays
    EXPECT_EQ(store.nodeCount(), 4u);
    store.del("a/b", ab);
    // With its message gone, 'a/b' has neither content nor child, and then 'a' has none either, so
    // both go. Earlier, deleting 'a/b/c' took one node because 'a/b' still held its message.
    EXPECT_EQ(store.nodeCount(), 2u);
    store.del("x/y");
    EXPECT_EQ(store.nodeCount(), 0u);
    EXPECT_TRUE(store.get("#").empty());
}

TEST(RetainStore, RemoveExpiredTakesExactlyTheExpiredMessages) {
    constexpr int64_t kNow = 1'700'000'000'000;
    constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string topic;
        int64_t created;
        int64_t lifetime;
        bool expired;
    };
    // A message is expired when created plus lifetime is less than now: 'gone/a' ends at kNow -
    // 1000 and is taken, 'edge' ends at kNow itself and stays. 'gone' loses its message, but its
    // node must remain as the way to 'gone/forever'.
    const std::vector<Case> cases = {
        {"gone/a", kNow - 2000, 1000, true},
        {"gone/deep/er/still", kNow - 1001, 1000, true},
        {"gone", kNow - 1, 0, true},
        {"edge", kNow - 1000, 1000, false},  // alive up to and including its last instant
        {"fresh/a", kNow, 60'000, false},
        {"forever", kNow, kForever, false},  // saturates instead of wrapping into the past
        {"gone/forever", kForever, kForever, false},
    };
    RetainStore store;
    for (const Case& c : cases)
        store.add(c.topic, aged(c.topic, c.created, c.lifetime));
    EXPECT_EQ(store.removeExpired(kNow), 3u);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (!c.expired)
            expected.push_back(c.topic);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(topics(store.get("#")), expected);
    // edge, fresh, fresh/a, forever, gone, gone/forever
    EXPECT_EQ(store.nodeCount(), 6u);
    EXPECT_EQ(store.removeExpired(kNow), 0u);
    EXPECT_EQ(store.removeExpired(kNow + 1), 1u);  // edge
}

// Sweeps run while a topic is replaced again and again with live messages and expired
// ones come and go under other topics: the live topic is never seen without its
// message, and the expired ones end up swept with their nodes.
TEST(RetainStore, SweepRacingWithReplacementsKeepsLiveMessages) {
    // One fixed time serves both the ages and the sweeps, so 'x', living an hour beyond it, is
    // never due however long the test runs.
    const int64_t now = nowMillis();
    RetainStore store;
    store.add("x", aged("x", now, 3'600'000));
    std::atomic<bool> stop{false};
    std::atomic<int> absent{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (store.get("x").size() != 1)
                absent.fetch_add(1);
        }
    });
    std::thread sweeper([&] {
        while (!stop.load())
            store.removeExpired(now);
    });
    for (int i = 0; i < 3000; ++i) {
        store.add("x", aged("x", now, 3'600'000));
        // Forty paths are used in turn, so a sweep may be pruning one while it is being added
        // again. Each of these messages ended at now - 9.
        const std::string old = "e/" + std::to_string(i % 40) + "/z";
        store.add(old, aged(old, now - 10, 1));
    }
    stop.store(true);
    reader.join();
    sweeper.join();
    EXPECT_EQ(absent.load(), 0);
    // The sweeper may stop before the last additions, so one more pass after the joins collects
    // the rest. Only then must 'e' and everything below it be pruned, leaving the single node of
    // 'x'.
    store.removeExpired(now);
    EXPECT_EQ(topics(store.get("#")), (std::vector<std::string>{"x"}));
    EXPECT_EQ(store.nodeCount(), 1u);
}

}  // namespace
}  // namespace halvik
