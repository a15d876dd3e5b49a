#include "halvik/topic/RetainStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace halvik {
namespace {

RetainStore::MessagePtr message(const std::string& topic, int32_t messageId = 1) {
    return std::make_shared<const RetainMessage>(1000, 60000, "pub", "/127.0.0.1", messageId, topic,
                                                 1, std::make_shared<const Bytes>(Bytes{1, 2, 3}),
                                                 true, false, false, 1000, std::nullopt);
}

std::vector<std::string> topics(const std::vector<RetainStore::MessagePtr>& found) {
    std::vector<std::string> out;
    for (const auto& m : found)
        out.push_back(m->getTopic());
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
    EXPECT_TRUE(store.get("a/x").empty());
}

TEST(RetainStore, ConditionalDeleteRemovesOnlyTheExpectedObject) {
    RetainStore store;
    const auto old = message("x", 1);
    const auto newer = message("x", 2);
    store.add("x", old);
    store.add("x", newer);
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
}

}  // namespace
}  // namespace halvik
