#pragma once
// Log records and the two line formats: the node's own one-line format and the
// two-line format of the default set-up, which also prints the cause.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "halvik/log/Logger.h"

namespace halvik::log {

struct LogRecord {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string message;
    LogCause cause;
};

// "INFO", "SEVERE"; "FINE" for Debug.
std::string_view levelName(Level level);

class Formatter {
public:
    virtual ~Formatter() = default;
    // One record's text, ending in a line feed. Not safe for concurrent use;
    // the handler calls it under its lock.
    virtual std::string format(const LogRecord& record) = 0;
};

// "yyyy-MM-dd HH:mm:ss.SSS [LEVEL] message\n", local time; the message is
// written as it stands and the cause is not printed.
class LogFormatter final : public Formatter {
public:
    std::string format(const LogRecord& record) override;

    // The local time in the pattern "yyyy-MM-dd HH:mm:ss.SSS".
    std::string formatTime(std::chrono::system_clock::time_point time);

private:
    // The last second formatted and its text up to the milliseconds.
    std::optional<std::time_t> second_;
    std::string prefix_;
};

// The default set-up: "yyyy-MM-dd HH:mm:ss.SSS halvik" on one line, then
// "LEVEL: message", then "Caused by: ..." when the record has a cause.
class DefaultFormatter final : public Formatter {
public:
    std::string format(const LogRecord& record) override;

private:
    LogFormatter time_;
};

}  // namespace halvik::log
