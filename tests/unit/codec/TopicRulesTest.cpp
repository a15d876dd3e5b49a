// Topic names and filters: what is well-formed, and the depth bound.

#include "halvik/codec/TopicRules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::codec {
namespace {

// n levels: "a/a/.../a".
std::string levels(size_t n) {
    std::string s = "a";
    for (size_t i = 1; i < n; ++i)
        s += "/a";
    return s;
}

TEST(TopicRules, Filters) {
    struct Case {
        std::string filter;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"a", true},
        {"a/b", true},
        {"/", true},
        {"a//b", true},
        {"+", true},
        {"#", true},
        {"+/+", true},
        {"a/+/b", true},
        {"a/#", true},
        {"+/#", true},
        {"/#", true},
        {"$SYS/#", true},
        {"", false},
        {"a+", false},
        {"+a", false},
        {"a/b+/c", false},
        {"++", false},
        {"a#", false},
        {"#/a", false},
        {"a/#/b", false},
        {"+a/#", false},
        {"##", false},
        {"a/b#", false},
        {levels(kMaxTopicLevels), true},
        {levels(kMaxTopicLevels + 1), false},
        {std::string(kMaxTopicLevels - 1, '/'), true},  // 200 empty levels
        {std::string(kMaxTopicLevels, '/'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.size() > 40 ? c.filter.substr(0, 40) + "..." : c.filter);
        EXPECT_EQ(validTopicFilter(c.filter), c.valid);
    }
}

// The text after "$share/": a group, then a plain filter under the same rules.
TEST(TopicRules, SharedFilters) {
    struct Case {
        std::string groupAndFilter;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"g/a", true},
        {"g/+", true},
        {"g/#", true},
        {"g/a/+/#", true},
        {"g", false},     // no filter part
        {"g/", false},    // empty filter
        {"/a", false},    // empty group
        {"g+/a", false},  // wildcard in the group
        {"#/a", false},
        {"g/a+", false},  // the filter part is checked like a plain filter
        {"g/#/a", false},
        {"g/" + levels(kMaxTopicLevels), true},  // the group is not a level
        {"g/" + levels(kMaxTopicLevels + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groupAndFilter.substr(0, 40));
        EXPECT_EQ(validSharedFilter(c.groupAndFilter), c.valid);
    }
}

// Only a leading "$share/" marks a shared filter; its filter part is what follows the
// group, up to the end, and there is none without a "/".
TEST(TopicRules, SharedFilterParts) {
    EXPECT_TRUE(isSharedFilter("$share/g/a"));
    EXPECT_TRUE(isSharedFilter("$share/"));
    EXPECT_FALSE(isSharedFilter("a/$share/g/a"));
    EXPECT_FALSE(isSharedFilter("$share"));
    EXPECT_FALSE(isSharedFilter("$SHARE/g/a"));

    struct Case {
        std::string groupAndFilter;
        std::optional<std::string_view> filter;
    };
    const std::vector<Case> cases = {
        {"g/a", "a"}, {"g/a/b/#", "a/b/#"}, {"g/", ""},
        {"/a", "a"},  {"g", std::nullopt},  {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groupAndFilter);
        EXPECT_EQ(sharedFilterPart(c.groupAndFilter), c.filter);
    }
}

TEST(TopicRules, Names) {
    struct Case {
        std::string name;
        TopicNameCheck check;
    };
    const std::vector<Case> cases = {
        {"a", TopicNameCheck::Ok},
        {"/", TopicNameCheck::Ok},
        {"a/b/", TopicNameCheck::Ok},
        {"$SYS/x", TopicNameCheck::Ok},
        {"", TopicNameCheck::Empty},
        {"+", TopicNameCheck::Wildcard},
        {"a/#", TopicNameCheck::Wildcard},
        {"a+b", TopicNameCheck::Wildcard},
        {levels(kMaxTopicLevels), TopicNameCheck::Ok},
        {levels(kMaxTopicLevels + 1), TopicNameCheck::TooDeep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(checkTopicName(c.name), c.check);
    }
}

}  // namespace
}  // namespace halvik::codec
