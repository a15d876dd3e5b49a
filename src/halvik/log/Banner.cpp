/*
 * Cuts a text at its line endings and sends each piece to the logger before looking for the next.
 */
#include "halvik/log/Banner.h"

#include <string>

#include "halvik/log/Resources.h"

namespace halvik::log {

void printBanner(Logger& logger, std::string_view resource) {
    if (const auto text = findResource(resource))
        printBannerText(logger, *text);
}

void printBannerText(Logger& logger, std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find_first_of("\r\n");
        logger.printInfoSync(std::string(rest.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        // CR LF goes as one ending: "a\r\nb" has end 1 and loses 3 characters, leaving "b".
        rest.remove_prefix(rest.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1);
    }
}

}  // namespace halvik::log
