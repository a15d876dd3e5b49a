#include "halvik/topic/TopicTreeNode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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
    for (const Case& c : cases) {
        TopicTreeNode<std::string> tree;
        ASSERT_TRUE(tree.addObjectTopic(c.filter, std::string(c.filter)));
        const std::vector<std::string> found = tree.getObjectsByTopic(c.name);
        EXPECT_EQ(found.size(), c.found ? 1u : 0u)
            << "filter '" << c.filter << "' name '" << c.name << "'";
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
}

TEST(TopicTreeNode, RemovalIsExactAndLeavesNodes) {
    TopicTreeNode<std::string> tree;
    ASSERT_TRUE(tree.addObjectTopic("a/+", "s"));
    EXPECT_FALSE(tree.addObjectTopic("a/+", "s"));

    EXPECT_FALSE(tree.removeObjectTopic("a/x", "s"));    // wildcards are names here
    EXPECT_FALSE(tree.removeObjectTopic("a/+/c", "s"));  // no such path
    EXPECT_FALSE(tree.removeObjectTopic("a/+", "t"));    // not stored
    EXPECT_EQ(tree.getObjectsByTopic("a/x").size(), 1u);

    EXPECT_TRUE(tree.removeObjectTopic("a/+/", "s"));  // same levels as 'a/+'
    EXPECT_TRUE(tree.getObjectsByTopic("a/x").empty());
    ASSERT_NE(tree.child("a"), nullptr);
    EXPECT_NE(tree.child("a")->child("+"), nullptr);

    EXPECT_TRUE(tree.addObjectTopic("a/+", "s"));
    EXPECT_EQ(tree.getObjectsByTopic("a/x").size(), 1u);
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

}  // namespace
}  // namespace halvik
