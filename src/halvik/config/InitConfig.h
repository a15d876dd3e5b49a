/*
 * Holds the configuration in value types of one shape: an open Fields aggregate with the
 * components, and a class around it that has getters but no setters. A caller fills a Fields and
 * moves it into the record; to change a value, it copies fields(), edits the copy and builds a new
 * record. InitConfig is the root and nests the others through optionals. FieldTable in
 * ConfigFields.h points at the Fields members, so a member added here also needs an entry there to
 * be read, hashed or printed.
 */
#pragma once
// The node's configuration: one immutable record per JSON object of "mqtt.json",
// its components being that object's keys in written order. Absent texts and
// nested records are empty optionals; absent numbers are 0 and booleans false.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvik/config/Strategy.h"
#include "halvik/util/Values.h"  // std::hash of the records

namespace halvik::config {

// The TLS files of a listener (or of "http").
class SslConfig {
public:
    struct Fields {
        std::optional<std::string> key;  // PEM private key
        std::optional<std::string> crt;  // PEM certificate chain
        std::optional<std::string> ca;   // trusted CAs; set means client certificates required
        // The record's own defaulted operator== compares f_ and therefore needs this one.
        bool operator==(const Fields&) const = default;
    };

    SslConfig() = default;
    // Takes the fields by value and moves them in, so a temporary is not copied. Being explicit,
    // it keeps a Fields from turning into a record unnoticed.
    explicit SslConfig(Fields f) : f_(std::move(f)) {}

    // The reference points into this record and must not outlive it; copy the value when the
    // record is a temporary.
    const std::optional<std::string>& key() const { return f_.key; }
    const std::optional<std::string>& crt() const { return f_.crt; }
    const std::optional<std::string>& ca() const { return f_.ca; }
    const Fields& fields() const { return f_; }

    // Equality compares the members directly, while hashCode() walks the field table. A member
    // left out of the table would still count here but not in the hash.
    bool operator==(const SslConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

// One listener, an element of "mqtt".
class MqttConfig {
public:
    // Designated initializers must follow the declaration order, so moving a member here means
    // moving it in defaultListener() too.
    struct Fields {
        // An absent text and an empty one are different values and compare unequal.
        std::optional<std::string> host;
        // With Gaps::Empty a missing number and a written 0 both end up as 0 and cannot be told
        // apart afterwards.
        int32_t port = 0;
        int32_t maxMessageSize = 0;
        int32_t connectTimeout = 0;  // milliseconds
        bool wiretap = false;
        // The default listener has no record here, so a given "ssl" that lists only "key" leaves
        // crt and ca empty.
        std::optional<SslConfig> ssl;
        bool useWebsocket = false;
        std::optional<std::string> websocketPath;
        bool proxy = false;
        int32_t maxQosLevel = 0;
        bool supportWildcardSubscribe = false;
        bool supportShareSubscribe = false;
        int32_t retrySize = 0;
        int32_t retryInterval = 0;  // seconds
        bool operator==(const Fields&) const = default;
    };

    MqttConfig() = default;
    explicit MqttConfig(Fields f) : f_(std::move(f)) {}

    const std::optional<std::string>& host() const { return f_.host; }
    int32_t port() const { return f_.port; }
    int32_t maxMessageSize() const { return f_.maxMessageSize; }
    int32_t connectTimeout() const { return f_.connectTimeout; }
    bool wiretap() const { return f_.wiretap; }
    const std::optional<SslConfig>& ssl() const { return f_.ssl; }
    bool useWebsocket() const { return f_.useWebsocket; }
    const std::optional<std::string>& websocketPath() const { return f_.websocketPath; }
    bool proxy() const { return f_.proxy; }
    int32_t maxQosLevel() const { return f_.maxQosLevel; }
    bool supportWildcardSubscribe() const { return f_.supportWildcardSubscribe; }
    bool supportShareSubscribe() const { return f_.supportShareSubscribe; }
    int32_t retrySize() const { return f_.retrySize; }
    int32_t retryInterval() const { return f_.retryInterval; }
    // Lets the reader use an existing record as the base for the gaps of another one.
    const Fields& fields() const { return f_; }

    bool operator==(const MqttConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

// The "http" object; read and written, used by nothing.
class HttpConfig {
public:
    struct Fields {
        // With Gaps::Defaults, a file without "http" gets port 8080, but one with an empty "http"
        // object gets no port, because a given "http" is read without the base.
        std::optional<int32_t> port;  // the one number whose absence is null
        bool accessLog = false;
        std::optional<SslConfig> ssl;
        bool operator==(const Fields&) const = default;
    };

    HttpConfig() = default;
    explicit HttpConfig(Fields f) : f_(std::move(f)) {}

    std::optional<int32_t> port() const { return f_.port; }
    bool accessLog() const { return f_.accessLog; }
    const std::optional<SslConfig>& ssl() const { return f_.ssl; }
    const Fields& fields() const { return f_; }

    bool operator==(const HttpConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

// Node-wide settings.
class SystemConfig {
public:
    struct Fields {
        // Only HASH and RANDOM are accepted when read; an absent value hashes to 0 and prints as
        // null.
        std::optional<Strategy> shareStrategy;
        int32_t maxSessionMessageSize = 0;
        int32_t maxRetainMessageSize = 0;
        // The reader takes the allowed range from the member's type: 3000000000 is accepted here
        // but is out of range for the int32_t members.
        int64_t maxRetainExpiryInterval = 0;  // seconds
        int32_t unConfirmFlightWindowSize = 0;
        bool operator==(const Fields&) const = default;
    };

    SystemConfig() = default;
    explicit SystemConfig(Fields f) : f_(std::move(f)) {}

    std::optional<Strategy> shareStrategy() const { return f_.shareStrategy; }
    int32_t maxSessionMessageSize() const { return f_.maxSessionMessageSize; }
    int32_t maxRetainMessageSize() const { return f_.maxRetainMessageSize; }
    int64_t maxRetainExpiryInterval() const { return f_.maxRetainExpiryInterval; }
    int32_t unConfirmFlightWindowSize() const { return f_.unConfirmFlightWindowSize; }
    const Fields& fields() const { return f_; }

    bool operator==(const SystemConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

// The "log" object: threshold text and destination.
class LogConfig {
public:
    struct Fields {
        // The reader takes any text here without checking that it names a level.
        std::optional<std::string> level;
        bool persisted = false;
        bool operator==(const Fields&) const = default;
    };

    LogConfig() = default;
    explicit LogConfig(Fields f) : f_(std::move(f)) {}

    const std::optional<std::string>& level() const { return f_.level; }
    bool persisted() const { return f_.persisted; }
    const Fields& fields() const { return f_; }

    bool operator==(const LogConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

// The whole file.
class InitConfig {
public:
    struct Fields {
        // An absent list and an empty one differ: with Gaps::Defaults a missing "mqtt" gives the
        // two default listeners, while an empty array gives none.
        std::optional<std::vector<MqttConfig>> mqtt;
        std::optional<HttpConfig> http;
        std::optional<SystemConfig> system;
        // Stays empty when the file has no "log", even with Gaps::Defaults, so users of log() must
        // handle the empty case.
        std::optional<LogConfig> log;
        bool operator==(const Fields&) const = default;
    };

    InitConfig() = default;
    explicit InitConfig(Fields f) : f_(std::move(f)) {}

    // The built-in configuration: listeners on 1883 (plain) and 8083 (WebSocket).
    static InitConfig defaultConfig();

    const std::optional<std::vector<MqttConfig>>& mqtt() const { return f_.mqtt; }
    const std::optional<HttpConfig>& http() const { return f_.http; }
    const std::optional<SystemConfig>& system() const { return f_.system; }
    const std::optional<LogConfig>& log() const { return f_.log; }
    const Fields& fields() const { return f_; }

    bool operator==(const InitConfig&) const = default;
    int32_t hashCode() const;
    std::string toString() const;

private:
    Fields f_;
};

}  // namespace halvik::config
