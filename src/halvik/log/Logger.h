#pragma once
// The node's logger contract. Every component logs through the one instance
// that the node context owns.

#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "halvik/log/LogPattern.h"

namespace halvik::log {

// Line levels, most severe first. Debug stands for "everything" as a threshold;
// the node itself writes Info and Severe lines only.
enum class Level { Severe, Info, Debug };

// True when a line of level passes a threshold.
constexpr bool passes(Level line, Level threshold) {
    return static_cast<int>(line) <= static_cast<int>(threshold);
}

// What made an error line happen. It is carried with the line but printed only
// by the default set-up of the logger.
class LogCause {
public:
    LogCause() = default;
    // The exception's text is taken here, on the calling thread: the exception itself
    // (whose message may be shared with copies the caller still holds) never reaches
    // the log writer's thread.
    LogCause(const std::exception_ptr& e) : v_(textOf(e)) {}  // NOLINT: implicit on purpose
    LogCause(std::error_code ec) : v_(ec) {}                  // NOLINT
    LogCause(std::string text) : v_(std::move(text)) {}       // NOLINT
    LogCause(const char* text) : v_(std::string(text ? text : "")) {}  // NOLINT

    bool empty() const;
    std::string describe() const;

private:
    static std::string textOf(const std::exception_ptr& e);

    std::variant<std::monostate, std::error_code, std::string> v_;
};

class Logger {
public:
    virtual ~Logger() = default;

    // Informational line, written later by the logger's own thread.
    virtual void printInfo(std::string message) = 0;
    // Error line ("SEVERE"), written later by the logger's own thread.
    virtual void printError(std::string message, LogCause cause = {}) = 0;
    // Informational line written on the calling thread before returning.
    virtual void printInfoSync(std::string message) = 0;
    // Whether a line of level would be written at all; lets callers skip
    // building a message that would be dropped.
    virtual bool enabled(Level level) const = 0;

    // Per-client lines: pattern filled by fillPattern() only when Info passes.
    template <typename... Args>
    void info(LogPattern pattern, const Args&... args) {
        if (enabled(Level::Info))
            printInfo(fillPattern(pattern, args...));
    }
    template <typename... Args>
    void error(LogPattern pattern, const Args&... args) {
        if (enabled(Level::Severe))
            printError(fillPattern(pattern, args...));
    }
};

}  // namespace halvik::log
