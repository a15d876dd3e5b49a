#pragma once
// The node's logger. printInfo and printError only queue the line: one writer
// thread behind a bounded queue formats and writes it, in call order. The queue
// is bounded in lines and in bytes of message text (the lines being written
// count until they are written). A line that does not fit is dropped and
// counted, and once the writer has caught up it writes "N log lines dropped".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvik/config/InitConfig.h"
#include "halvik/log/LogHandler.h"
#include "halvik/log/Logger.h"

namespace halvik::log {

// The threshold that a "level" text sets: "info"/"INFO" informational,
// "debug"/"DEBUG" everything, any other text errors only.
Level thresholdOf(std::string_view level);

struct LogOptions {
    std::filesystem::path baseDir = ".";  // the directory that holds "logs"
    std::ostream* console = nullptr;      // standard error when null
    uint64_t fileLimit = RotatingFileHandler::kLimit;
    int fileCount = RotatingFileHandler::kCount;
    size_t queueCapacity = 65536;          // lines waiting for the writer
    size_t queueBytes = size_t{64} << 20;  // message bytes waiting or being written
};

class AsyncLogger final : public Logger {
public:
    // Without a config, or without its "level", the default set-up stays:
    // informational lines on standard error in a two-line form that prints
    // causes. Otherwise the threshold comes from "level" and the lines go to
    // standard error or, with "persisted", to the rotating file set, whose
    // "logs" directory is created when missing; when that fails or the file
    // cannot be opened, one error line says why on standard error and the lines
    // go on there.
    explicit AsyncLogger(const std::optional<config::LogConfig>& config, LogOptions options = {});
    // Writes what is queued, then stops the writer.
    ~AsyncLogger() override;
    // The same as the destructor, earlier: later lines are dropped uncounted.
    void stop();

    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    void printInfo(std::string message) override;
    void printError(std::string message, LogCause cause = {}) override;
    void printInfoSync(std::string message) override;
    bool enabled(Level level) const override;

    // Message bytes queued or being written.
    size_t queuedBytes() const;

private:
    void enqueue(Level level, std::string message, LogCause cause);
    void run();

    Level threshold_ = Level::Info;  // of the logger, before the handler's own
    std::unique_ptr<LogHandler> handler_;
    const size_t capacity_;
    const size_t byteCapacity_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<LogRecord> queue_;
    size_t bytes_ = 0;  // message bytes of queue_ and of the batch being written
    uint64_t dropped_ = 0;
    bool writerWaiting_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace halvik::log
