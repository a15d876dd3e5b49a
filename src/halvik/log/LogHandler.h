#pragma once
// Where formatted lines go: standard error (or an injected stream) or the
// rotating file set "logs/Halvik-%g.log". A handler formats, writes and
// flushes one whole line under its own lock, so lines never interleave.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "halvik/log/LogFormatter.h"

namespace halvik::log {

class LogHandler {
public:
    LogHandler(Level threshold, std::unique_ptr<Formatter> formatter)
        : threshold_(threshold), formatter_(std::move(formatter)) {}
    virtual ~LogHandler() = default;

    Level threshold() const { return threshold_; }

    // Formats and writes one record if its level passes the handler's threshold.
    void publish(const LogRecord& record);

protected:
    // Called under the lock with one formatted record.
    virtual void write(const std::string& text) = 0;

private:
    const Level threshold_;
    std::mutex mutex_;
    std::unique_ptr<Formatter> formatter_;
};

// Standard error (file descriptor 2, one write per line), or out when given.
class ConsoleHandler final : public LogHandler {
public:
    ConsoleHandler(std::unique_ptr<Formatter> formatter, std::ostream* out);

private:
    void write(const std::string& text) override;
    std::ostream* out_;
};

// The file set dir/logs/Halvik-<g>.log, generation 0 being the one written.
// At start generation 0 is appended to. When it has reached limit bytes after
// a line, the set shifts (count - 1 is deleted, each g becomes g + 1) and a new
// generation 0 is begun. A missing "logs" directory is created at start.
class RotatingFileHandler final : public LogHandler {
public:
    static constexpr uint64_t kLimit = 104857600;
    static constexpr int kCount = 20;

    // Creates dir/logs when it is missing and opens generation 0; nullptr when
    // either fails, with reason set to a sentence that names what failed and why.
    static std::unique_ptr<RotatingFileHandler> open(const std::filesystem::path& dir,
                                                     uint64_t limit, int count,
                                                     std::string& reason);
    ~RotatingFileHandler() override;

    // "logs/Halvik-<g>.log", relative to the base directory.
    static std::string relativeName(int generation);

private:
    RotatingFileHandler(std::filesystem::path dir, uint64_t limit, int count);
    void write(const std::string& text) override;
    int openGeneration0();
    void shift();

    const std::filesystem::path dir_;
    const uint64_t limit_;
    const int count_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace halvik::log
