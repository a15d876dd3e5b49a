#pragma once
// Text resources built into the program, by name (e.g. "/banner.txt").

#include <optional>
#include <string_view>

namespace halvik::log {

std::optional<std::string_view> findResource(std::string_view name);

}  // namespace halvik::log
