/*
 * Reads a file to its end through POSIX calls and hands back the error code of the call that
 * failed.
 */
#include "halvik/config/FileText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halvik::config {

std::error_code readFileText(const std::filesystem::path& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno, std::generic_category()};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt read() before data arrives; the call is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before close(), which may change errno.
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return ec;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

}  // namespace halvik::config
