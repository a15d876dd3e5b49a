/*
 * Turns log records into text and an error's cause into printable words. Both formatters take
 * their time stamp from formatTime, which remembers the last second it rendered; a formatter
 * therefore carries state from record to record. DefaultFormatter owns a LogFormatter for that
 * purpose alone and lays out its lines itself.
 */
#include "halvik/log/LogFormatter.h"

#include <fmt/format.h>

namespace halvik::log {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Severe:
            return "SEVERE";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "FINE";
    }
    // Reached only by a value outside the enumeration.
    return "INFO";
}

bool LogCause::empty() const {
    return std::holds_alternative<std::monostate>(v_);
}

// Rethrowing is the only portable way to look inside an exception_ptr. A null pointer gives the
// text "null", so the resulting cause is not empty and is still printed.
std::string LogCause::textOf(const std::exception_ptr& e) {
    if (!e)
        return "null";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string LogCause::describe() const {
    if (const auto* ec = std::get_if<std::error_code>(&v_))
        return ec->message();
    if (const auto* s = std::get_if<std::string>(&v_))
        return *s;
    return {};
}

std::string LogFormatter::formatTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = time_point_cast<milliseconds>(time).time_since_epoch().count();
    // Floor division, so times before the epoch still get 0..999 milliseconds.
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    // For -1 ms the division gives 0 s and -1 ms, which the correction turns into -1 s and 999 ms.
    int milli = static_cast<int>(ms % 1000);
    if (milli < 0) {
        milli += 1000;
        secs -= 1;
    }
    // Lines within one second reuse prefix_, so the local time conversion runs only when the
    // second changes.
    if (second_ != secs) {
        std::tm tm{};
        localtime_r(&secs, &tm);
        prefix_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second_ = secs;
    }
    std::string out = prefix_;
    // Always three digits: 7 ms becomes "007".
    out += static_cast<char>('0' + milli / 100);
    out += static_cast<char>('0' + milli / 10 % 10);
    out += static_cast<char>('0' + milli % 10);
    return out;
}

std::string LogFormatter::format(const LogRecord& record) {
    std::string line = formatTime(record.time);
    line += " [";
    line += levelName(record.level);
    line += "] ";
    line += record.message;
    line += '\n';
    return line;
}

std::string DefaultFormatter::format(const LogRecord& record) {
    std::string text = time_.formatTime(record.time);
    text += " halvik\n";
    text += levelName(record.level);
    text += ": ";
    text += record.message;
    text += '\n';
    if (!record.cause.empty()) {
        text += "Caused by: ";
        text += record.cause.describe();
        text += '\n';
    }
    return text;
}

}  // namespace halvik::log
