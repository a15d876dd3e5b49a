/*
 * Gives the configuration records their hash, their text form and their built-in values. Each
 * hashCode() and toString() passes its fields to recordHash() or recordText(), which walk the
 * record's FieldTable and pick a hashOf() or toText() overload by member type. The overloads here
 * cover the share strategy and the listener list; the using declarations bring in those of halvik
 * for the other types.
 */
#include "halvik/config/InitConfig.h"

#include "halvik/config/ConfigFields.h"
#include "halvik/util/Values.h"

namespace halvik::config {

namespace {

// Hashes the strategy's name rather than its enum value, so renumbering the enum leaves the hash
// unchanged; an absent strategy gives 0.
int32_t hashOf(std::optional<Strategy> s) {
    return s ? textHash(strategyName(*s)) : 0;
}
int32_t hashOf(const std::optional<std::vector<MqttConfig>>& list) {
    return list ? halvik::hashOf(*list) : 0;
}
using halvik::hashOf;

std::string toText(std::optional<Strategy> s) {
    return s ? std::string(strategyName(*s)) : std::string("null");
}
std::string toText(const std::optional<std::vector<MqttConfig>>& list) {
    return list ? halvik::toText(*list) : "null";
}
using halvik::toText;

// The 31-fold hash and the text form of a record, over its field table.
template <typename Record>
int32_t recordHash(const typename Record::Fields& f) {
    int32_t h = 0;
    // The lambda returns nothing, so forEachField() visits the whole table. Fields are folded in
    // table order, so reordering a FieldTable can change the hash.
    forEachField<Record>([&](const auto& field) { h = hashFold(h, hashOf(f.*field.member)); });
    return h;
}

template <typename Record>
std::string recordText(const typename Record::Fields& f) {
    TextForm t(FieldTable<Record>::name);
    forEachField<Record>([&](const auto& field) { t.field(field.name, toText(f.*field.member)); });
    return std::move(t).str();
}

// The two default listeners differ only in these parameters. A value changed here also reaches
// listeners in a file that leave that key out.
MqttConfig defaultListener(int32_t port, bool useWebsocket) {
    return MqttConfig({
        .host = "0.0.0.0",
        .port = port,
        .maxMessageSize = 65535,
        // Milliseconds: 3000 gives a TLS or WebSocket client time to send its CONNECT.
        .connectTimeout = 3000,
        .wiretap = false,
        .ssl = std::nullopt,
        .useWebsocket = useWebsocket,
        .websocketPath = "/mqtt",
        .proxy = false,
        .maxQosLevel = 2,
        .supportWildcardSubscribe = true,
        .supportShareSubscribe = true,
        .retrySize = 10,
        .retryInterval = 2000,
    });
}

}  // namespace

int32_t SslConfig::hashCode() const {
    return recordHash<SslConfig>(f_);
}

std::string SslConfig::toString() const {
    return recordText<SslConfig>(f_);
}

int32_t MqttConfig::hashCode() const {
    return recordHash<MqttConfig>(f_);
}

std::string MqttConfig::toString() const {
    return recordText<MqttConfig>(f_);
}

int32_t HttpConfig::hashCode() const {
    return recordHash<HttpConfig>(f_);
}

std::string HttpConfig::toString() const {
    return recordText<HttpConfig>(f_);
}

int32_t SystemConfig::hashCode() const {
    return recordHash<SystemConfig>(f_);
}

std::string SystemConfig::toString() const {
    return recordText<SystemConfig>(f_);
}

int32_t LogConfig::hashCode() const {
    return recordHash<LogConfig>(f_);
}

std::string LogConfig::toString() const {
    return recordText<LogConfig>(f_);
}

int32_t InitConfig::hashCode() const {
    return recordHash<InitConfig>(f_);
}

std::string InitConfig::toString() const {
    return recordText<InitConfig>(f_);
}

InitConfig InitConfig::defaultConfig() {
    // The order matters: the first listener fills the gaps of each listener in a file, so one
    // without "port" gets 1883 and one without "useWebsocket" is plain. The "log" values never
    // fill gaps, because that field is marked Fill::Never.
    return InitConfig({
        .mqtt = std::vector<MqttConfig>{defaultListener(1883, false), defaultListener(8083, true)},
        .http = HttpConfig({.port = 8080, .accessLog = false, .ssl = std::nullopt}),
        .system = SystemConfig({
            .shareStrategy = Strategy::RANDOM,
            .maxSessionMessageSize = 1000,
            .maxRetainMessageSize = 1000,
            .maxRetainExpiryInterval = 604800,
            .unConfirmFlightWindowSize = 100,
        }),
        .log = LogConfig({.level = "INFO", .persisted = false}),
    });
}

}  // namespace halvik::config
