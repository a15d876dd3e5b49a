#pragma once
// Filling the node's printf-style log patterns. The pattern is always a literal
// of the code; texts that a client supplies come in only as arguments, with
// their control characters escaped, so that they cannot forge log lines.

#include <fmt/printf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace halvik::log {

// A pattern fixed at compile time: a runtime text cannot become a pattern.
class LogPattern {
public:
    template <typename T>
    requires std::is_convertible_v<const T&, std::string_view>
    consteval LogPattern(const T& text) : text_(text) {}  // NOLINT: implicit on purpose

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// CR, LF and TAB as \r, \n, \t; every other byte below 0x20 as \xHH.
std::string escapeClientText(std::string_view text);

// A QoS level as log lines show it: "qos0", "qos1", "qos2".
std::string qosText(int32_t qos);

namespace detail {

template <typename T>
auto logArgument(const T& v) {
    if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                  std::is_same_v<T, std::optional<std::string_view>>) {
        return v ? escapeClientText(*v) : std::string("null");
    } else if constexpr (std::is_pointer_v<T> &&
                         std::is_convertible_v<const T&, std::string_view>) {
        return v ? escapeClientText(v) : std::string("null");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escapeClientText(v);
    } else {
        static_assert(std::is_arithmetic_v<T>, "log arguments are texts or numbers");
        return v;
    }
}

std::string badArguments(std::string_view pattern);

}  // namespace detail

// The pattern filled by fmt::sprintf, text arguments escaped, an absent text
// printed as null. A pattern that does not fit its arguments yields the pattern
// itself with a note rather than an exception.
template <typename... Args>
std::string fillPattern(LogPattern pattern, const Args&... args) {
    try {
        return fmt::sprintf(fmt::string_view(pattern.text().data(), pattern.text().size()),
                            detail::logArgument(args)...);
    } catch (...) {
        return detail::badArguments(pattern.text());
    }
}

}  // namespace halvik::log
