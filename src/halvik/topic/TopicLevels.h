#pragma once
// Splitting a topic key into its "/"-separated levels.

#include <string_view>
#include <vector>

namespace halvik {

// The levels of a topic name or filter, as views into `key`:
// - a key without "/" is one level, the key itself (the empty key is one empty level);
// - otherwise the texts between separators, leading and inner empty levels kept,
//   trailing empty levels dropped ('a/b/' and 'a/b' give the same levels);
// - a key made only of "/" ('/', '//') would give no level at all; it is taken as
//   one empty level, so that insertion, removal and search agree on it.
std::vector<std::string_view> splitTopic(std::string_view key);
// The same levels into `levels`, which is cleared first (its capacity is reused).
void splitTopic(std::string_view key, std::vector<std::string_view>& levels);

}  // namespace halvik
