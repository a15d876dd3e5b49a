#include "halvik/log/LogHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "halvik/util/FileIo.h"

namespace halvik::log {

void LogHandler::publish(const LogRecord& record) {
    if (!passes(record.level, threshold_))
        return;
    std::lock_guard lock(mutex_);
    write(formatter_->format(record));
}

ConsoleHandler::ConsoleHandler(std::unique_ptr<Formatter> formatter, std::ostream* out)
    : LogHandler(Level::Info, std::move(formatter)), out_(out) {}

void ConsoleHandler::write(const std::string& text) {
    if (out_ == nullptr) {
        writeAll(STDERR_FILENO, text);  // a lost line is not reported anywhere
        return;
    }
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    out_->flush();
    out_->clear();  // a failed line must not silence the later ones
}

std::string RotatingFileHandler::relativeName(int generation) {
    return "logs/Halvik-" + std::to_string(generation) + ".log";
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path dir, uint64_t limit, int count)
    : LogHandler(Level::Debug, std::make_unique<LogFormatter>()),
      dir_(std::move(dir)),
      limit_(limit),
      count_(count < 1 ? 1 : count) {}

RotatingFileHandler::~RotatingFileHandler() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::unique_ptr<RotatingFileHandler> RotatingFileHandler::open(const std::filesystem::path& dir,
                                                               uint64_t limit, int count,
                                                               std::string& reason) {
    const auto describe = [](int err) {
        return " (" + std::error_code(err, std::generic_category()).message() + ")";
    };
    // Only the last level: a base directory that is missing is not made up.
    if (::mkdir((dir / "logs").c_str(), 0755) != 0 && errno != EEXIST) {
        reason = "logs cannot be created" + describe(errno);
        return nullptr;
    }
    std::unique_ptr<RotatingFileHandler> h(new RotatingFileHandler(dir, limit, count));
    if (const int err = h->openGeneration0()) {
        reason = relativeName(0) + " cannot be opened" + describe(err);
        return nullptr;
    }
    return h;
}

// Returns 0 or the errno of the failure.
int RotatingFileHandler::openGeneration0() {
    const auto path = dir_ / relativeName(0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    // Bytes already in the file count towards the limit.
    size_ = static_cast<uint64_t>(st.st_size);
    return 0;
}

void RotatingFileHandler::write(const std::string& text) {
    // After a failed shift generation 0 is retried with every line.
    if (fd_ < 0 && openGeneration0() != 0)
        return;
    if (writeAll(fd_, text))
        size_ += text.size();
    // Checked after the line, so no line is split between files: with limit 100, 90 bytes plus 20
    // make 110, and then the set shifts.
    if (size_ >= limit_)
        shift();
}

void RotatingFileHandler::shift() {
    ::close(fd_);
    fd_ = -1;
    ::unlink((dir_ / relativeName(count_ - 1)).c_str());
    // Highest first, so no file is overwritten before it has moved: with count 3, 2 is deleted,
    // then 1 becomes 2 and 0 becomes 1. With count 1 the loop does not run.
    for (int g = count_ - 2; g >= 0; --g) {
        ::rename((dir_ / relativeName(g)).c_str(), (dir_ / relativeName(g + 1)).c_str());
    }
    // Generation 0 is new now; if its rename failed, it is appended to and
    // nothing is lost.
    openGeneration0();
}

}  // namespace halvik::log
