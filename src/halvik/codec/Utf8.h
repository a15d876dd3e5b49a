#pragma once
// Checks of the UTF-8 strings that MQTT carries: well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF) without U+0000.

#include <cstddef>
#include <string_view>

namespace halvik::codec {

enum class Utf8Check { Ok, IllFormed, NullCharacter };

// The first fault found, scanning from the start.
Utf8Check checkMqttUtf8(std::string_view s);

// Number of code points of a well-formed UTF-8 text.
size_t codePointCount(std::string_view s);

}  // namespace halvik::codec
