/*
 * Loops over write() until the whole text is out, since one call may take only part.
 */
#include "halvik/util/FileIo.h"

#include <unistd.h>

#include <cerrno>

namespace halvik {

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero also counts as refusal, or the loop might never end.
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace halvik
