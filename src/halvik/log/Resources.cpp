// The resources built into the program. The banner is the text of banner.txt in
// this folder, copied here; a unit test keeps the two equal.

#include "halvik/log/Resources.h"

namespace halvik::log {

namespace {

constexpr std::string_view kBanner = R"BANNER( ___   ___               ___               ___    ___
|   | |   |             |   |             |___|  |   |
|   |_|   |    ______   |   | ___     ___  ___   |   |  ___
|    _    |   / __   |  |   | \  \   /  / |   |  |   | /  /
|   | |   |  | (__|  |  |   |  \  \_/  /  |   |  |   |<  <
|___| |___|   \____._|  |___|   \_____/   |___|  |___| \__\)BANNER";

}  // namespace

std::optional<std::string_view> findResource(std::string_view name) {
    if (name == "/banner.txt")
        return kBanner;
    return std::nullopt;
}

}  // namespace halvik::log
