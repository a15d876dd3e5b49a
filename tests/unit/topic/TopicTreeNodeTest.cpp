#include "halvik/topic/TopicTreeNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvik/topic/MqttTopicRegistry.h"
#include "halvik/topic/TopicLevels.h"

namespace halvik {
namespace {

TEST(SplitTopic, LevelsOfKeys) {
    struct Case {
        std::string_view key;
        std::vector<std::string_view> levels;
    };
    const std::vector<Case> cases = {
        {"a/b", {"a", "b"}},
        {"/a", {"", "a"}},
        {"a//b", {"a", "", "b"}},
        {"a/", {"a"}},
        {"a/b//", {"a", "b"}},
        {"/a/", {"", "a"}},
        {"", {""}},
        {"abc", {"abc"}},
        {"+/#", {"+", "#"}},
        // Keys made only of separators are one empty level, like the empty key.
        {"/", {""}},
        {"//", {""}},
        {"///", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitTopic(c.key), c.levels) << "key '" << c.key << "'";
    }
}

// One filter stored, one name searched: found or not.
TEST(TopicTreeNode, MatchingTable) {
    struct Case {
        std::string_view filter;
        std::string_view name;
        bool found;
    };
    const std::vector<Case> cases = {
        {"a/b", "a/b", true},
        {"a/b", "a/b/", true},
        {"a/b", "a", false},
        {"a/b", "a/b/c", false},
        {"a/b", "a/c", false},
        {"a/b/", "a/b", true},
        {"a/+", "a/b", true},
        {"a/+", "a/x", true},
        {"a/+", "a", false},
        {"a/+", "a/", false},
        {"a/+", "a/b/c", false},
        {"a/+/b", "a//b", true},
        {"+", "x", true},
        {"+", "", true},
        {"+", "$x", false},
        {"+/x", "/x", true},
        {"+/x", "$SYS/x", false},
        {"#", "a", true},
        {"#", "a/b/c", true},
        {"#", "/a", true},
        {"#", "$SYS/x", false},
        {"#", "$x", false},
        {"$SYS/#", "$SYS", true},
        {"$SYS/#", "$SYS/x", true},
        {"$SYS/+", "$SYS/x", true},
        {"$SYS/x", "$SYS/x", true},
        {"a/$x", "a/$x", true},
        {"a/+", "a/$x", true},  // only the first level is protected
        {"a/#", "a", true},
        {"a/#", "a/", true},
        {"a/#", "a/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "b", false},
        {"a/#", "ab", false},
        {"+/#", "a", true},
        {"+/#", "a/b", true},
        {"+/#", "$x/b", false},
        {"#/b", "x/b", true},
        {"#/b", "x/y/b", false},
        {"a/#/c", "a/x/c", true},
        {"a/#/c", "a/x/y/c", false},
        {"root", "root", true},
        {"root", "x", false},
        {"A/b", "a/b", false},
        {"a/b", "A/b", false},
        {"/a", "a", false},
        {"/a", "/a", true},
        // Keys without any level behave as one empty level.
        {"/", "/", true},
        {"/", "//", true},
        {"/", "", true},
        {"//", "/", true},
        {"+", "/", true},
        {"#", "//", true},
        {"/", "a", false},
    };
    // The appending search, one list and the thread's working lists reused throughout,
    // finds the same.
    std::vector<std::string> reused;
    for (const Case& c : cases) {
        TopicTreeNode<std::string> tree;
        ASSERT_TRUE(tree.addObjectTopic(c.filter, std::string(c.filter)));
        const std::vector<std::string> found = tree.getObjectsByTopic(c.name);
        EXPECT_EQ(found.size(), c.found ? 1u : 0u)
            << "filter '" << c.filter << "' name '" << c.name << "'";
        reused.clear();
        tree.getObjectsByTopic(c.name, reused);
        EXPECT_EQ(reused, found) << "filter '" << c.filter << "' name '" << c.name << "'";
    }
}

TEST(TopicTreeNode, ResultFollowsVisitOrderThenInsertionOrder) {
    TopicTreeNode<std::string> tree;
    // Added in an order unrelated to the expected one.
    const std::vector<std::string> filters = {"a/+/#", "#/+", "a/b",   "+/+", "#",    "a/#",
                                              "+/b/#", "#/b", "+/#",   "a/+", "+/b",  "#/#",
                                              "a/b/#", "b/#", "+/+/#", "a/c", "#/+/#"};
    for (const auto& f : filters)
        ASSERT_TRUE(tree.addObjectTopic(f, f));
    ASSERT_TRUE(tree.addObjectTopic("a/b", "a/b second"));
    ASSERT_TRUE(tree.addObjectTopic("a/b/", "a/b/ third"));

    const std::vector<std::string> expected = {
        "#",                                                                // root's "#"
        "+/#", "+/b", "+/b/#",      "+/+",        "+/+/#",                  // visit of "+"
        "a/#", "a/b", "a/b second", "a/b/ third", "a/b/#", "a/+", "a/+/#",  // visit of "a"
        "#/#", "#/b", "#/+",        "#/+/#",                                // visit of "#"
    };
    EXPECT_EQ(tree.getObjectsByTopic("a/b"), expected);
    // The same again: the order is stable.
    EXPECT_EQ(tree.getObjectsByTopic("a/b"), expected);
}

TEST(TopicTreeNode, EqualObjectsAppearOnce) {
    TopicTreeNode<std::string> tree;
    ASSERT_TRUE(tree.addObjectTopic("a/#", "x"));
    ASSERT_TRUE(tree.addObjectTopic("a/b", "x"));  // equal object under another key
    ASSERT_TRUE(tree.addObjectTopic("a/b", "y"));
    EXPECT_EQ(tree.getObjectsByTopic("a/b"), (std::vector<std::string>{"x", "y"}));
    // A name with a literal "#" level reaches the "#" node twice.
    EXPECT_EQ(tree.getObjectsByTopic("a/#"), (std::vector<std::string>{"x"}));
    // Appended after what the list held: only the new part is checked for equal ones.
    std::vector<std::string> out{"x"};
    tree.getObjectsByTopic("a/b", out);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "x", "y"}));
}

TEST(TopicTreeNode, RemovalIsExactAndPrunesEmptyNodes) {
    TopicTreeNode<std::string> tree;
    ASSERT_TRUE(tree.addObjectTopic("a/+", "s"));
    EXPECT_FALSE(tree.addObjectTopic("a/+", "s"));

    EXPECT_FALSE(tree.removeObjectTopic("a/x", "s"));    // wildcards are names here
    EXPECT_FALSE(tree.removeObjectTopic("a/+/c", "s"));  // no such path
    EXPECT_FALSE(tree.removeObjectTopic("a/+", "t"));    // not stored
    EXPECT_EQ(tree.getObjectsByTopic("a/x").size(), 1u);
    EXPECT_EQ(tree.nodeCount(), 2u);

    EXPECT_TRUE(tree.removeObjectTopic("a/+/", "s"));  // same levels as 'a/+'
    EXPECT_TRUE(tree.getObjectsByTopic("a/x").empty());
    EXPECT_EQ(tree.child("a"), nullptr);
    EXPECT_EQ(tree.nodeCount(), 0u);

    EXPECT_TRUE(tree.addObjectTopic("a/+", "s"));
    EXPECT_EQ(tree.getObjectsByTopic("a/x").size(), 1u);
}

// Keys stored, then some removed: the nodes that remain are exactly the paths of the
// keys that still hold an object.
TEST(TopicTreeNode, RemovalKeepsOnlyPathsThatHoldObjects) {
    struct Case {
        std::vector<std::string_view> stored;
        std::vector<std::string_view> removed;
        size_t nodes;
    };
    const std::vector<Case> cases = {
        {{"a/b/c"}, {"a/b/c"}, 0},
        {{"a/b/c", "a/b/d"}, {"a/b/c"}, 3},       // the sibling keeps the shared path
        {{"a/b/c", "a/b"}, {"a/b/c"}, 2},         // an inner node with an object stays
        {{"a/b/c", "a/b"}, {"a/b"}, 3},           // an inner node with a child stays
        {{"a/b/c", "a/b"}, {"a/b", "a/b/c"}, 0},  // emptied later through its child
        {{"a/b", "a/b/"}, {"a/b"}, 2},            // another object on the same node
        {{"x/#", "x/+", "x"}, {"x/#", "x/+"}, 1},
        {{"/", "//", ""}, {"//", "", "/"}, 0},    // all one empty level
        {{"a/b/c"}, {"a/b", "a/b/c/d", "b"}, 3},  // nothing removed: nothing pruned
    };
    for (const Case& c : cases) {
        TopicTreeNode<std::string> tree;
        for (std::string_view key : c.stored)
            ASSERT_TRUE(tree.addObjectTopic(key, std::string(key)));
        for (std::string_view key : c.removed)
            tree.removeObjectTopic(key, std::string(key));
        EXPECT_EQ(tree.nodeCount(), c.nodes) << "first stored '" << c.stored[0] << "'";
        for (std::string_view key : c.stored) {
            const bool kept = std::find(c.removed.begin(), c.removed.end(), key) == c.removed.end();
            const auto found = tree.getObjectsByFilter(key);
            EXPECT_EQ(std::count(found.begin(), found.end(), std::string(key)), kept ? 1 : 0)
                << "key '" << key << "'";
        }
    }
}

TEST(TopicTreeNode, RemoveObjectsIfSweepsTheWholeTree) {
    TopicTreeNode<std::string> tree;
    for (std::string key : {"a/b/c/old", "a/b/c/new", "a/old", "old", "x/y/z/old", "$SYS/old"})
        ASSERT_TRUE(tree.addObjectTopic(key, key));
    ASSERT_TRUE(tree.addObjectTopic("a/b/c/new", "a/b/c/new again"));
    const auto isOld = [](const std::string& s) { return s.ends_with("old"); };
    EXPECT_EQ(tree.removeObjectsIf(isOld), 5u);
    // Left: a/b/c/new with its two objects; x/y/z and $SYS are gone entirely.
    EXPECT_EQ(tree.nodeCount(), 4u);
    EXPECT_EQ(tree.getObjectsByTopic("a/b/c/new"),
              (std::vector<std::string>{"a/b/c/new", "a/b/c/new again"}));
    EXPECT_EQ(tree.removeObjectsIf(isOld), 0u);
    EXPECT_EQ(tree.removeObjectsIf([](const std::string&) { return true; }), 2u);
    EXPECT_EQ(tree.nodeCount(), 0u);
}

TEST(TopicTreeNode, KeysWithoutLevelsCanBeRemoved) {
    TopicTreeNode<std::string> tree;
    ASSERT_TRUE(tree.addObjectTopic("/", "slash"));
    ASSERT_TRUE(tree.addObjectTopic("//", "slashes"));
    EXPECT_EQ(tree.getObjectsByTopic("/"), (std::vector<std::string>{"slash", "slashes"}));
    EXPECT_TRUE(tree.removeObjectTopic("/", "slash"));
    EXPECT_TRUE(tree.removeObjectTopic("//", "slashes"));
    EXPECT_TRUE(tree.getObjectsByTopic("/").empty());
    EXPECT_TRUE(tree.getObjects().empty());  // nothing ever lands on the root
}

TEST(TopicTreeNode, DeepTopicsWalkWithoutRecursion) {
    // 32768 levels in 65535 bytes: the longest topic a client can send.
    std::string deep = "a";
    for (int i = 1; i < 32768; ++i)
        deep += "/a";
    ASSERT_EQ(deep.size(), 65535u);
    std::string deepFilter = deep;
    deepFilter.back() = '#';

    {
        TopicTreeNode<std::string> tree;
        ASSERT_TRUE(tree.addObjectTopic(deep, "exact"));
        ASSERT_TRUE(tree.addObjectTopic(deepFilter, "wild"));
        ASSERT_TRUE(tree.addObjectTopic("#", "all"));
        EXPECT_EQ(tree.getObjectsByTopic(deep), (std::vector<std::string>{"all", "wild", "exact"}));
        EXPECT_EQ(tree.getObjectsByFilter("#").size(), 3u);
        EXPECT_TRUE(tree.removeObjectTopic(deep, "exact"));
        EXPECT_EQ(tree.getObjectsByTopic(deep).size(), 2u);
        EXPECT_EQ(tree.nodeCount(), 32769u);  // "#" and the deep filter's path
        EXPECT_TRUE(tree.removeObjectTopic(deepFilter, "wild"));
        EXPECT_EQ(tree.nodeCount(), 1u);
        ASSERT_TRUE(tree.addObjectTopic(deep, "exact"));
        EXPECT_EQ(tree.removeObjectsIf([](const std::string& s) { return s == "exact"; }), 1u);
        EXPECT_EQ(tree.nodeCount(), 1u);
    }  // the deep tree is destroyed here

    {
        // A name of 32768 "+" levels names the "+" child twice at every level; the walk
        // must stay linear.
        std::string plus = "+";
        for (int i = 1; i < 32768; ++i)
            plus += "/+";
        TopicTreeNode<std::string> tree;
        ASSERT_TRUE(tree.addObjectTopic(plus, "p"));
        EXPECT_EQ(tree.getObjectsByTopic(plus), (std::vector<std::string>{"p"}));
        EXPECT_EQ(tree.getObjectsByTopic(deep), (std::vector<std::string>{"p"}));
    }
}

TEST(TopicTreeNode, FilterSearchOverStoredNames) {
    TopicTreeNode<std::string> tree;
    for (std::string name : {"a", "a/b", "a/b/", "a/c", "a/b/c", "b", "$SYS/x", "$SYS", "/x"}) {
        ASSERT_TRUE(tree.addObjectTopic(name, name));
    }
    struct Case {
        std::string_view filter;
        std::vector<std::string> found;  // any order
    };
    const std::vector<Case> cases = {
        {"a/b", {"a/b", "a/b/"}},
        {"a/b/", {"a/b", "a/b/"}},
        {"a/+", {"a/b", "a/b/", "a/c"}},
        {"a/#", {"a", "a/b", "a/b/", "a/c", "a/b/c"}},
        {"#", {"a", "a/b", "a/b/", "a/c", "a/b/c", "b", "/x"}},
        {"+", {"a", "b"}},
        {"+/b", {"a/b", "a/b/"}},
        {"+/x", {"/x"}},
        {"+/+/c", {"a/b/c"}},
        {"#/c", {"a/c"}},  // "#" before the last level is one level
        {"$SYS/#", {"$SYS", "$SYS/x"}},
        {"$SYS/+", {"$SYS/x"}},
        {"x", {}},
        {"a/b/c/d", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> found = tree.getObjectsByFilter(c.filter);
        std::vector<std::string> expected = c.found;
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << "filter '" << c.filter << "'";
    }
}

// Writers store and remove their own objects under keys that share their upper levels,
// so that a removal taking out a shared node races with insertions through it; readers
// search and walk the whole tree meanwhile. An object stored must be found until its
// own writer removes it (an insertion that landed in a node taken out would be lost),
// and when all is removed the tree is back to its lone root.
TEST(TopicTreeNode, ConcurrentInsertRemoveAndSearchKeepObjectsReachable) {
    TopicTreeNode<std::string> tree;
    constexpr int kWriters = 6;
    constexpr int kRounds = 1500;
    std::atomic<int> lost{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                if (r == 0)
                    (void)tree.getObjectsByFilter("#");
                else if (r == 1)
                    (void)tree.getObjectsByTopic("p/q/w1/x");
                else
                    (void)tree.nodeCount();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string mine = "w" + std::to_string(w);
            for (int i = 0; i < kRounds; ++i) {
                // Depth 2 to 4: shared "p" and "p/q", then the writer's own levels.
                const std::string key = i % 3 == 0   ? "p/" + mine
                                        : i % 3 == 1 ? "p/q/" + mine
                                                     : "p/q/" + mine + "/x";
                if (!tree.addObjectTopic(key, mine))
                    lost.fetch_add(1);
                const auto found = tree.getObjectsByTopic(key);
                if (std::find(found.begin(), found.end(), mine) == found.end())
                    lost.fetch_add(1);
                if (!tree.removeObjectTopic(key, mine))
                    lost.fetch_add(1);
            }
        });
    }
    for (auto& th : writers)
        th.join();
    stop.store(true);
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(tree.nodeCount(), 0u);
}

}  // namespace
}  // namespace halvik
