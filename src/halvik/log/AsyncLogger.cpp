/*
 * Passes log lines from many threads to one writer thread, so callers do not wait for output.
 * enqueue adds a line under the mutex if there is room and otherwise counts it as dropped; run
 * takes the whole queue at once and publishes it with the lock released. stop refuses new lines
 * and then waits until the writer has written those already queued. printInfoSync goes round the
 * queue.
 */
#include "halvik/log/AsyncLogger.h"

#include <pthread.h>

#include <algorithm>
#include <ostream>

namespace halvik::log {

Level thresholdOf(std::string_view level) {
    if (level == "info" || level == "INFO")
        return Level::Info;
    if (level == "debug" || level == "DEBUG")
        return Level::Debug;
    // Only the exact spellings above match; others, such as "Info", end up here and let the fewest
    // lines through.
    return Level::Severe;
}

AsyncLogger::AsyncLogger(const std::optional<config::LogConfig>& config, LogOptions options)
    : capacity_(options.queueCapacity == 0 ? 1 : options.queueCapacity),
      byteCapacity_(options.queueBytes) {
    if (!config || !config->level()) {
        threshold_ = Level::Info;
        handler_ =
            std::make_unique<ConsoleHandler>(std::make_unique<DefaultFormatter>(), options.console);
    } else {
        threshold_ = thresholdOf(*config->level());
        if (!config->persisted()) {
            handler_ =
                std::make_unique<ConsoleHandler>(std::make_unique<LogFormatter>(), options.console);
        } else {
            std::string reason;
            handler_ = RotatingFileHandler::open(options.baseDir, options.fileLimit,
                                                 options.fileCount, reason);
            if (!handler_) {
                // The lines go on, in the node's format, where the console ones go.
                handler_ = std::make_unique<ConsoleHandler>(std::make_unique<LogFormatter>(),
                                                            options.console);
                // Published directly, as the writer thread has not been started yet.
                handler_->publish(LogRecord{std::chrono::system_clock::now(),
                                            Level::Severe,
                                            reason + "; logging to standard error instead",
                                            {}});
            }
        }
    }
    if (handler_) {
        queue_.reserve(std::min<size_t>(capacity_, 1024));
        // Started last, because run uses the handler and the queue set up above.
        writer_ = std::thread([this] { run(); });
    }
}

AsyncLogger::~AsyncLogger() {
    stop();
}

void AsyncLogger::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit stop, has nothing left to do.
        if (stopping_)
            return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable())
        writer_.join();
}

bool AsyncLogger::enabled(Level level) const {
    return handler_ && passes(level, threshold_) && passes(level, handler_->threshold());
}

size_t AsyncLogger::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void AsyncLogger::printInfo(std::string message) {
    enqueue(Level::Info, std::move(message), {});
}

void AsyncLogger::printError(std::string message, LogCause cause) {
    enqueue(Level::Severe, std::move(message), std::move(cause));
}

void AsyncLogger::printInfoSync(std::string message) {
    if (!enabled(Level::Info))
        return;
    // Runs on the caller's thread, so this line can overtake queued ones, and the handler can be
    // called here and by the writer at the same time.
    handler_->publish(
        LogRecord{std::chrono::system_clock::now(), Level::Info, std::move(message), {}});
}

void AsyncLogger::enqueue(Level level, std::string message, LogCause cause) {
    if (!enabled(level))
        return;
    // The time of the call, so that times follow the order of the lines.
    LogRecord record{std::chrono::system_clock::now(), level, std::move(message), std::move(cause)};
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Lines that arrive after stop are discarded without being counted as dropped.
        if (stopping_)
            return;
        const size_t size = record.message.size();
        // The inner minimum keeps the subtraction from wrapping. With 1000 bytes allowed and 900
        // in use, a line of 100 fits and one of 101 is dropped.
        if (queue_.size() >= capacity_ || size > byteCapacity_ - std::min(bytes_, byteCapacity_)) {
            ++dropped_;
            return;
        }
        bytes_ += size;
        queue_.push_back(std::move(record));
        // The writer is notified only if it is waiting, and clearing the flag leaves that to the
        // first line of a burst.
        wake = writerWaiting_;
        writerWaiting_ = false;
    }
    if (wake)
        wake_.notify_one();
}

void AsyncLogger::run() {
    pthread_setname_np(pthread_self(), "log-writer");
    std::vector<LogRecord> batch;
    for (;;) {
        uint64_t dropped = 0;
        {
            std::unique_lock lock(mutex_);
            // The loop copes with spurious wakeups and sets the flag again before each wait.
            // Dropped lines count as work too, so their number is reported even when the queue is
            // empty.
            while (queue_.empty() && dropped_ == 0 && !stopping_) {
                writerWaiting_ = true;
                wake_.wait(lock);
            }
            writerWaiting_ = false;
            if (queue_.empty() && dropped_ == 0)
                return;  // stopping, all written
            // The swap keeps the lock short, and the emptied batch gives its storage back to the
            // queue.
            batch.swap(queue_);
            dropped = dropped_;
            dropped_ = 0;
        }
        size_t written = 0;
        for (const LogRecord& record : batch) {
            handler_->publish(record);
            written += record.message.size();
        }
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            // Bytes are given back only after writing, so lines in the writer's hands still count
            // against the byte bound, though no longer against the line count.
            bytes_ -= written;
        }
        // Every dropped line came after the lines just written.
        if (dropped > 0) {
            handler_->publish(LogRecord{std::chrono::system_clock::now(),
                                        Level::Severe,
                                        std::to_string(dropped) + " log lines dropped",
                                        {}});
        }
    }
}

}  // namespace halvik::log
