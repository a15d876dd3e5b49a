#pragma once
// What makes a topic name or a topic filter well-formed, and the node's bound on
// how many levels either may have.

#include <cstddef>
#include <optional>
#include <string_view>

namespace halvik::codec {

// Levels ("/"-separated, empty ones included) a topic name or filter may have.
inline constexpr size_t kMaxTopicLevels = 200;

enum class TopicNameCheck { Ok, Empty, Wildcard, TooDeep };

// A topic name (PUBLISH, will): not empty, no "+" or "#", at most kMaxTopicLevels
// levels. The first fault found, scanning from the start.
TopicNameCheck checkTopicName(std::string_view name);

// A plain topic filter: not empty; "+" and "#" each fill a whole level; "#" only as
// the last level; at most kMaxTopicLevels levels.
bool validTopicFilter(std::string_view filter);

// The start that marks a shared subscription's filter: "$share/group/filter".
inline constexpr std::string_view kSharePrefix = "$share/";

// The filter names a shared subscription: it starts with kSharePrefix.
constexpr bool isSharedFilter(std::string_view filter) {
    return filter.starts_with(kSharePrefix);
}

// The filter part of a shared filter without its prefix, "group/filter": the text
// after the first "/"; absent when there is no "/".
std::optional<std::string_view> sharedFilterPart(std::string_view groupAndFilter);

// A shared filter without its "$share/" prefix, "group/filter": a group that is
// not empty and holds no "+" or "#", then a valid plain filter.
bool validSharedFilter(std::string_view groupAndFilter);

// The text holds "+" or "#".
bool hasWildcard(std::string_view text);

}  // namespace halvik::codec
