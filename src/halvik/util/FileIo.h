#pragma once
// Small POSIX file helpers shared by the configuration and log writers.

#include <string_view>

namespace halvik {

// Writes all of text to the descriptor, retrying on EINTR; false when it refuses.
bool writeAll(int fd, std::string_view text);

}  // namespace halvik
