#pragma once
// Whole-file reading with the reason of a failure.

#include <filesystem>
#include <string>
#include <system_error>

namespace halvik::config {

// Reads the file at path into out; the error of the failing open or read.
std::error_code readFileText(const std::filesystem::path& path, std::string& out);

}  // namespace halvik::config
