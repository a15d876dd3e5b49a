/*
 * Cuts a key at each "/" in one pass, then trims empty levels from the end.
 */
#include "halvik/topic/TopicLevels.h"

#include <algorithm>

namespace halvik {

std::vector<std::string_view> splitTopic(std::string_view key) {
    std::vector<std::string_view> levels;
    splitTopic(key, levels);
    return levels;
}

void splitTopic(std::string_view key, std::vector<std::string_view>& levels) {
    levels.clear();
    // One more than the separators is the most levels possible, so the loop never reallocates.
    levels.reserve(static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1);
    size_t start = 0;
    while (true) {
        const size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) {
            levels.push_back(key.substr(start));
            break;
        }
        levels.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
    if (levels.size() > 1) {
        while (!levels.empty() && levels.back().empty())
            levels.pop_back();
    }
    // Reached with "//": its three empty levels were all dropped above, and one is put back.
    if (levels.empty())
        levels.emplace_back();
}

}  // namespace halvik
