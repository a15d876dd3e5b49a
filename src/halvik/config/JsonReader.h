#pragma once
// Reads and writes the configuration as JSON. Parsing is strict (nlohmann::json
// through a SAX handler of our own); writing is our own, because the written
// layout of "mqtt.json" is fixed to the byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvik/config/InitConfig.h"

namespace halvik::config {

// What a component that the file leaves out (or sets to null) becomes.
enum class Gaps {
    Empty,     // null for texts, records and the list, 0 for numbers, false for booleans
    Defaults,  // the built-in value (see ConfigFile::readConfig)
};

// A bound configuration, or the reason why the text gives none: where the fault
// stands (a line and column of the text, or the path of a component) and what it
// is, e.g. `mqtt[0].port: 70000 is out of range (1 to 65535)` or
// `line 2, column 3: syntax error ...`. The error is empty when config is set.
struct ParsedConfig {
    std::optional<InitConfig> config;
    std::string error;
};

class JsonReader {
public:
    JsonReader() = delete;

    // Binds the first JSON value of text. A syntax error, arrays and objects
    // nested deeper than 16 levels, an unknown key at any level, a key given twice
    // in one object, a wrong value type, a number outside its component's range
    // (a port outside 1 to 65535, a negative size, count or interval, a
    // "maxQosLevel" outside 0 to 2), a non-object element of "mqtt", a
    // "shareStrategy" other than "HASH"/"RANDOM" or a root value that is no object
    // give no config.
    static ParsedConfig parse(std::string_view text, Gaps gaps = Gaps::Empty);

    // The configuration in the file at path, absent components empty; nothing
    // on any failure, which is reported nowhere.
    static std::optional<InitConfig> readJson(const std::filesystem::path& path);

    // The JSON text in the node's written layout; empty when a text component
    // is not valid UTF-8 (it could not be read back).
    static std::string bean2PrettyJson(const InitConfig& value);

    // A JSON string literal: quote, backslash and bytes below 0x20 escaped.
    static std::string quote(std::string_view text);
};

}  // namespace halvik::config
