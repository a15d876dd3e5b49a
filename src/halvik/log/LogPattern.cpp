/*
 * Builds texts for log lines: a QoS name, client text with its control bytes made visible, and the
 * fallback line that fillPattern returns when formatting throws.
 */
#include "halvik/log/LogPattern.h"

#include "halvik/util/Hex.h"

namespace halvik::log {

std::string qosText(int32_t qos) {
    return "qos" + std::to_string(qos);
}

std::string escapeClientText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed, and would be escaped.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20) {
            out += c;
            continue;
        }
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                appendHex(out, std::span(&b, 1));
        }
    }
    return out;
}

namespace detail {

std::string badArguments(std::string_view pattern) {
    return std::string(pattern) + " [log arguments do not fit the pattern]";
}

}  // namespace detail

}  // namespace halvik::log
