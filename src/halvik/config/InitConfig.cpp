#include "halvik/config/InitConfig.h"

#include "halvik/util/Values.h"

namespace halvik::config {

namespace {

int32_t hashOf(std::optional<int32_t> v) {
    return v ? *v : 0;
}
int32_t hashOf(std::optional<Strategy> s) {
    return s ? textHash(strategyName(*s)) : 0;
}
int32_t hashOf(const std::optional<std::vector<MqttConfig>>& list) {
    return list ? halvik::hashOf(*list) : 0;
}
using halvik::hashOf;

std::string toText(std::optional<int32_t> v) {
    return v ? std::to_string(*v) : "null";
}
std::string toText(std::optional<Strategy> s) {
    return s ? std::string(strategyName(*s)) : std::string("null");
}
std::string toText(const std::optional<std::vector<MqttConfig>>& list) {
    return list ? halvik::toText(*list) : "null";
}
using halvik::toText;

template <typename... Ts>
int32_t fold(const Ts&... vs) {
    int32_t h = 0;
    ((h = hashFold(h, hashOf(vs))), ...);
    return h;
}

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
    return fold(f_.key, f_.crt, f_.ca);
}

std::string SslConfig::toString() const {
    TextForm t("SslConfig");
    t.field("key", toText(f_.key)).field("crt", toText(f_.crt)).field("ca", toText(f_.ca));
    return std::move(t).str();
}

int32_t MqttConfig::hashCode() const {
    return fold(f_.host, f_.port, f_.maxMessageSize, f_.connectTimeout, f_.wiretap, f_.ssl,
                f_.useWebsocket, f_.websocketPath, f_.proxy, f_.maxQosLevel,
                f_.supportWildcardSubscribe, f_.supportShareSubscribe, f_.retrySize,
                f_.retryInterval);
}

std::string MqttConfig::toString() const {
    TextForm t("MqttConfig");
    t.field("host", toText(f_.host))
        .field("port", toText(f_.port))
        .field("maxMessageSize", toText(f_.maxMessageSize))
        .field("connectTimeout", toText(f_.connectTimeout))
        .field("wiretap", toText(f_.wiretap))
        .field("ssl", toText(f_.ssl))
        .field("useWebsocket", toText(f_.useWebsocket))
        .field("websocketPath", toText(f_.websocketPath))
        .field("proxy", toText(f_.proxy))
        .field("maxQosLevel", toText(f_.maxQosLevel))
        .field("supportWildcardSubscribe", toText(f_.supportWildcardSubscribe))
        .field("supportShareSubscribe", toText(f_.supportShareSubscribe))
        .field("retrySize", toText(f_.retrySize))
        .field("retryInterval", toText(f_.retryInterval));
    return std::move(t).str();
}

int32_t HttpConfig::hashCode() const {
    return fold(f_.port, f_.accessLog, f_.ssl);
}

std::string HttpConfig::toString() const {
    TextForm t("HttpConfig");
    t.field("port", toText(f_.port))
        .field("accessLog", toText(f_.accessLog))
        .field("ssl", toText(f_.ssl));
    return std::move(t).str();
}

int32_t SystemConfig::hashCode() const {
    return fold(f_.shareStrategy, f_.maxSessionMessageSize, f_.maxRetainMessageSize,
                f_.maxRetainExpiryInterval, f_.unConfirmFlightWindowSize);
}

std::string SystemConfig::toString() const {
    TextForm t("SystemConfig");
    t.field("shareStrategy", toText(f_.shareStrategy))
        .field("maxSessionMessageSize", toText(f_.maxSessionMessageSize))
        .field("maxRetainMessageSize", toText(f_.maxRetainMessageSize))
        .field("maxRetainExpiryInterval", toText(f_.maxRetainExpiryInterval))
        .field("unConfirmFlightWindowSize", toText(f_.unConfirmFlightWindowSize));
    return std::move(t).str();
}

int32_t LogConfig::hashCode() const {
    return fold(f_.level, f_.persisted);
}

std::string LogConfig::toString() const {
    TextForm t("LogConfig");
    t.field("level", toText(f_.level)).field("persisted", toText(f_.persisted));
    return std::move(t).str();
}

int32_t InitConfig::hashCode() const {
    return fold(f_.mqtt, f_.http, f_.system, f_.log);
}

std::string InitConfig::toString() const {
    TextForm t("InitConfig");
    t.field("mqtt", toText(f_.mqtt))
        .field("http", toText(f_.http))
        .field("system", toText(f_.system))
        .field("log", toText(f_.log));
    return std::move(t).str();
}

InitConfig InitConfig::defaultConfig() {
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
