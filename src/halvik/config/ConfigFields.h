#pragma once
// The keys of "mqtt.json", one table per record, in written order. The reader,
// the writer, the text form and the hash all walk these tables, so each key is
// spelled here and nowhere else.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "halvik/config/InitConfig.h"

namespace halvik::config {

// How the reader fills a component from the base record (the built-in
// configuration, or an empty one) when the file leaves it out or sets it null.
enum class Fill {
    Base,        // an absent component takes the base's value; a present record fills its
                 // own absent members from the base's record
    AbsentOnly,  // an absent component takes the base's value; a present record is read alone
    Never,       // an absent component stays empty
};

// The values a number component accepts, further limited by its type; other
// components ignore it.
struct Range {
    int64_t min = std::numeric_limits<int64_t>::min();
    int64_t max = std::numeric_limits<int64_t>::max();
};
inline constexpr Range kAnyNumber{};
inline constexpr Range kPortRange{1, 65535};
inline constexpr Range kNotNegative{0, std::numeric_limits<int64_t>::max()};
inline constexpr Range kQosRange{0, 2};

template <typename Fields, typename T>
struct Field {
    using Type = T;
    std::string_view name;
    T Fields::*member;
    Fill fill;
    Range range;
};

template <typename Fields, typename T>
constexpr Field<Fields, T> field(std::string_view name, T Fields::*member, Fill fill = Fill::Base) {
    return {name, member, fill, kAnyNumber};
}

template <typename Fields, typename T>
constexpr Field<Fields, T> field(std::string_view name, T Fields::*member, Range range) {
    return {name, member, Fill::Base, range};
}

template <typename Record>
struct FieldTable;

template <>
struct FieldTable<SslConfig> {
    using F = SslConfig::Fields;
    static constexpr std::string_view name = "SslConfig";
    static constexpr auto fields =
        std::make_tuple(field("key", &F::key), field("crt", &F::crt), field("ca", &F::ca));
};

template <>
struct FieldTable<MqttConfig> {
    using F = MqttConfig::Fields;
    static constexpr std::string_view name = "MqttConfig";
    static constexpr auto fields = std::make_tuple(
        field("host", &F::host), field("port", &F::port, kPortRange),
        field("maxMessageSize", &F::maxMessageSize, kNotNegative),
        field("connectTimeout", &F::connectTimeout, kNotNegative), field("wiretap", &F::wiretap),
        field("ssl", &F::ssl), field("useWebsocket", &F::useWebsocket),
        field("websocketPath", &F::websocketPath), field("proxy", &F::proxy),
        field("maxQosLevel", &F::maxQosLevel, kQosRange),
        field("supportWildcardSubscribe", &F::supportWildcardSubscribe),
        field("supportShareSubscribe", &F::supportShareSubscribe),
        field("retrySize", &F::retrySize, kNotNegative),
        field("retryInterval", &F::retryInterval, kNotNegative));
};

template <>
struct FieldTable<HttpConfig> {
    using F = HttpConfig::Fields;
    static constexpr std::string_view name = "HttpConfig";
    static constexpr auto fields =
        std::make_tuple(field("port", &F::port, kPortRange), field("accessLog", &F::accessLog),
                        field("ssl", &F::ssl));
};

template <>
struct FieldTable<SystemConfig> {
    using F = SystemConfig::Fields;
    static constexpr std::string_view name = "SystemConfig";
    static constexpr auto fields = std::make_tuple(
        field("shareStrategy", &F::shareStrategy),
        field("maxSessionMessageSize", &F::maxSessionMessageSize, kNotNegative),
        field("maxRetainMessageSize", &F::maxRetainMessageSize, kNotNegative),
        field("maxRetainExpiryInterval", &F::maxRetainExpiryInterval, kNotNegative),
        field("unConfirmFlightWindowSize", &F::unConfirmFlightWindowSize, kNotNegative));
};

template <>
struct FieldTable<LogConfig> {
    using F = LogConfig::Fields;
    static constexpr std::string_view name = "LogConfig";
    static constexpr auto fields =
        std::make_tuple(field("level", &F::level), field("persisted", &F::persisted));
};

template <>
struct FieldTable<InitConfig> {
    using F = InitConfig::Fields;
    static constexpr std::string_view name = "InitConfig";
    // "http" given in the file is read as it stands; an absent "log" keeps the logging
    // facility's own default set-up.
    static constexpr auto fields =
        std::make_tuple(field("mqtt", &F::mqtt), field("http", &F::http, Fill::AbsentOnly),
                        field("system", &F::system), field("log", &F::log, Fill::Never));
};

// Calls fn(field) for each field of the record's table, in order; stops at the
// first call that returns false (when fn returns bool).
template <typename Record, typename Fn>
constexpr bool forEachField(Fn&& fn) {
    return std::apply(
        [&](const auto&... f) {
            bool go = true;
            ((go = go &&
                   [&] {
                       if constexpr (std::is_same_v<decltype(fn(f)), bool>)
                           return fn(f);
                       else
                           return fn(f), true;
                   }()),
             ...);
            return go;
        },
        FieldTable<Record>::fields);
}

// Whether key names a field of the record.
template <typename Record>
constexpr bool hasField(std::string_view key) {
    bool found = false;
    forEachField<Record>([&](const auto& f) { found = found || f.name == key; });
    return found;
}

}  // namespace halvik::config
