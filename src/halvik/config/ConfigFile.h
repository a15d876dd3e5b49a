#pragma once
// The file "mqtt.json" of a directory (the node's working directory): reading it
// with the built-in defaults filled in, writing the defaults when it is missing,
// and the start-up step that combines both.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "halvik/config/InitConfig.h"

namespace halvik::config {

class ConfigFile {
public:
    ConfigFile() = delete;

    static constexpr std::string_view kFileName = "mqtt.json";

    enum class State { Read, Missing, Unusable };

    struct Outcome {
        State state;
        std::optional<InitConfig> config;  // set when state is Read
        std::string reason;                // why the file is unusable
    };

    // Reads dir/mqtt.json. Every absent or null component takes its built-in
    // value: a listener that of the first default listener, "system" the default
    // system values, an absent "mqtt" the two default listeners, an absent
    // "http" the default http values; the "port" of a given "http" stays null,
    // and "log" and its "level" stay absent (the logger's default set-up).
    static Outcome inspect(const std::filesystem::path& dir);

    // The configuration of dir/mqtt.json as inspect() gives it, or nothing.
    static std::optional<InitConfig> readConfig(const std::filesystem::path& dir);

    // Creates dir/mqtt.json holding config, only if no such name exists: the
    // text goes to a temporary file first, which is then linked in under the
    // final name, so a half-written "mqtt.json" is never seen and an existing
    // one is never replaced. True when the file was created.
    static bool generateJson(const std::filesystem::path& dir, const InitConfig& config);

    // The start-up step: the file's configuration; when the file is missing the
    // built-in defaults, written to it. When the file exists but cannot be used,
    // nothing: one line on err names the file, where the fault stands and what it
    // is, and the file is left as it is.
    static std::optional<InitConfig> load(const std::filesystem::path& dir, std::ostream& err);
};

}  // namespace halvik::config
