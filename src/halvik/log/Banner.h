#pragma once
// The start-up banner: the built-in resource "/banner.txt", logged line by line.

#include <string_view>

#include "halvik/log/Logger.h"

namespace halvik::log {

inline constexpr std::string_view kBannerResource = "/banner.txt";

// Logs each line of the resource with printInfoSync. Lines end at LF, CR or
// CR LF; the last needs no ending. A missing resource logs nothing.
void printBanner(Logger& logger, std::string_view resource = kBannerResource);

// Logs each line of text as printBanner does.
void printBannerText(Logger& logger, std::string_view text);

}  // namespace halvik::log
