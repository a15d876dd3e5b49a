#include "halvik/config/ConfigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "halvik/config/FileText.h"
#include "halvik/config/JsonReader.h"
#include "halvik/util/FileIo.h"

namespace halvik::config {

ConfigFile::Outcome ConfigFile::inspect(const std::filesystem::path& dir) {
    std::string text;
    if (const std::error_code ec = readFileText(dir / kFileName, text)) {
        if (ec == std::errc::no_such_file_or_directory)
            return {State::Missing, std::nullopt, {}};
        return {State::Unusable, std::nullopt, "cannot be read (" + ec.message() + ")"};
    }
    auto parsed = JsonReader::parse(text, Gaps::Defaults);
    if (!parsed.config)
        return {State::Unusable, std::nullopt, std::move(parsed.error)};
    return {State::Read, std::move(parsed.config), {}};
}

std::optional<InitConfig> ConfigFile::readConfig(const std::filesystem::path& dir) {
    return inspect(dir).config;
}

bool ConfigFile::generateJson(const std::filesystem::path& dir, const InitConfig& config) {
    // The text is empty when a text component is not valid UTF-8; no file is created then.
    const std::string text = JsonReader::bean2PrettyJson(config);
    if (text.empty())
        return false;

    // A private temporary name in the same directory (same file system, so it
    // can be linked); a leftover of an earlier process is skipped, not reused.
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir /
              (".mqtt.json." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp");
        // O_EXCL makes open() fail with EEXIST on a taken name, which leads to the next number;
        // another error gives up at once.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    // fsync() comes before link(), so the final name appears only once the text has been flushed.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // link() fails when the name exists: the existing file stays as it is.
    const bool linked = written && closed && ::link(tmp.c_str(), (dir / kFileName).c_str()) == 0;
    ::unlink(tmp.c_str());
    return linked;
}

std::optional<InitConfig> ConfigFile::load(const std::filesystem::path& dir, std::ostream& err) {
    Outcome outcome = inspect(dir);
    switch (outcome.state) {
        case State::Read:
            return std::move(*outcome.config);
        case State::Missing: {
            InitConfig defaults = InitConfig::defaultConfig();
            generateJson(dir, defaults);
            return defaults;
        }
        case State::Unusable:
            break;
    }
    // "mqtt.json" for the working directory, the whole path otherwise.
    err << (dir / kFileName).lexically_normal().string() << " is not usable: " << outcome.reason
        << '\n';
    err.flush();
    return std::nullopt;
}

}  // namespace halvik::config
