/*
 * Judges topic names and filters in single passes over the text, without allocating. Shared
 * filters are split at their first "/" into group and filter, and the filter part then goes
 * through the same check as a plain one.
 */
#include "halvik/codec/TopicRules.h"

namespace halvik::codec {

TopicNameCheck checkTopicName(std::string_view name) {
    if (name.empty())
        return TopicNameCheck::Empty;
    size_t levels = 1;
    for (char c : name) {
        if (c == '+' || c == '#')
            return TopicNameCheck::Wildcard;
        // Each "/" opens another level, so 199 of them make 200 levels and pass, and the 200th
        // fails. A wildcard beyond that point is not reached.
        if (c == '/' && ++levels > kMaxTopicLevels)
            return TopicNameCheck::TooDeep;
    }
    return TopicNameCheck::Ok;
}

bool validTopicFilter(std::string_view filter) {
    if (filter.empty())
        return false;
    size_t levels = 1;
    const size_t n = filter.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = filter[i];
        if (c == '/') {
            if (++levels > kMaxTopicLevels)
                return false;
            continue;
        }
        if (c != '+' && c != '#')
            continue;
        // Both neighbours must be "/" or an end of the text: "a/+/b" passes, "a+" does not. "#/a"
        // passes this test but fails the next, as "#" is not last.
        const bool wholeLevel =
            (i == 0 || filter[i - 1] == '/') && (i + 1 == n || filter[i + 1] == '/');
        if (!wholeLevel || (c == '#' && i + 1 != n))
            return false;
    }
    return true;
}

std::optional<std::string_view> sharedFilterPart(std::string_view groupAndFilter) {
    const size_t slash = groupAndFilter.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return groupAndFilter.substr(slash + 1);
}

bool validSharedFilter(std::string_view groupAndFilter) {
    const std::optional<std::string_view> filter = sharedFilterPart(groupAndFilter);
    if (!filter)
        return false;
    // The group is what comes before the filter part and its "/".
    const std::string_view group =
        groupAndFilter.substr(0, groupAndFilter.size() - filter->size() - 1);
    return !group.empty() && !hasWildcard(group) && validTopicFilter(*filter);
}

bool hasWildcard(std::string_view text) {
    return text.find_first_of("+#") != std::string_view::npos;
}

}  // namespace halvik::codec
