/*
 * Pins down the configuration records as plain values: their defaults, equality, hash and text
 * form. The comparison tests copy a record's Fields, alter one thing, build a new record from them
 * and compare it with the untouched base. The text tests fix the exact output, including how
 * absent values and nested records are printed.
 */
#include "halvik/config/InitConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace halvik::config {
namespace {

// The expected values are spelled out instead of being taken from the code under test, so changing
// a default also means changing this test.
TEST(InitConfigTest, DefaultConfigHoldsTheBuiltInValues) {
    const InitConfig c = InitConfig::defaultConfig();
    // These two must be ASSERTs: the lines below dereference the optional and index the list,
    // which is undefined if either is missing.
    ASSERT_TRUE(c.mqtt());
    ASSERT_EQ(c.mqtt()->size(), 2u);
    const MqttConfig& first = (*c.mqtt())[0];
    const MqttConfig& second = (*c.mqtt())[1];
    EXPECT_EQ(first.port(), 1883);
    EXPECT_FALSE(first.useWebsocket());
    EXPECT_EQ(second.port(), 8083);
    EXPECT_TRUE(second.useWebsocket());
    // The two listeners differ only in port and useWebsocket. The plain one carries a
    // websocketPath as well.
    for (const MqttConfig& m : *c.mqtt()) {
        EXPECT_EQ(m.host(), "0.0.0.0");
        EXPECT_EQ(m.maxMessageSize(), 65535);
        EXPECT_EQ(m.connectTimeout(), 3000);
        EXPECT_FALSE(m.wiretap());
        EXPECT_FALSE(m.ssl());
        EXPECT_EQ(m.websocketPath(), "/mqtt");
        EXPECT_FALSE(m.proxy());
        EXPECT_EQ(m.maxQosLevel(), 2);
        EXPECT_TRUE(m.supportWildcardSubscribe());
        EXPECT_TRUE(m.supportShareSubscribe());
        EXPECT_EQ(m.retrySize(), 10);
        EXPECT_EQ(m.retryInterval(), 2000);
    }
    EXPECT_EQ(c.http(), HttpConfig({.port = 8080, .accessLog = false, .ssl = std::nullopt}));
    ASSERT_TRUE(c.system());
    EXPECT_EQ(c.system()->shareStrategy(), Strategy::RANDOM);
    EXPECT_EQ(c.system()->maxSessionMessageSize(), 1000);
    EXPECT_EQ(c.system()->maxRetainMessageSize(), 1000);
    EXPECT_EQ(c.system()->maxRetainExpiryInterval(), 604800);
    EXPECT_EQ(c.system()->unConfirmFlightWindowSize(), 100);
    EXPECT_EQ(c.log(), LogConfig({.level = "INFO", .persisted = false}));
}

// Every component takes part in equality and hash: changing any one of them
// gives an unequal record with another hash.
TEST(InitConfigTest, EveryListenerComponentCountsInEqualityAndHash) {
    const MqttConfig base = (*InitConfig::defaultConfig().mqtt())[0];
    using F = MqttConfig::Fields;
    // Each entry must set a value that differs from the first default listener, or the inequality
    // checks fail. A component added to the record needs an entry here, as nothing else in this
    // test would notice that it is left out of equality or hash.
    const std::vector<std::function<void(F&)>> changes = {
        [](F& f) { f.host = std::nullopt; },
        [](F& f) { f.port = 1884; },
        [](F& f) { f.maxMessageSize = 1; },
        [](F& f) { f.connectTimeout = 3; },
        [](F& f) { f.wiretap = true; },
        [](F& f) { f.ssl = SslConfig({.key = "k", .crt = "c", .ca = std::nullopt}); },
        [](F& f) { f.useWebsocket = true; },
        [](F& f) { f.websocketPath = "/ws"; },
        [](F& f) { f.proxy = true; },
        [](F& f) { f.maxQosLevel = 1; },
        [](F& f) { f.supportWildcardSubscribe = false; },
        [](F& f) { f.supportShareSubscribe = false; },
        [](F& f) { f.retrySize = 11; },
        [](F& f) { f.retryInterval = 2; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy each round keeps the changes from piling up, so a failure points to one
        // component.
        F f = base.fields();
        changes[i](f);
        const MqttConfig changed(f);
        EXPECT_NE(changed, base) << "component " << i;
        // Unequal records may in general share a hash. This holds for the values chosen here, so a
        // new default or hash formula could bring a chance collision.
        EXPECT_NE(changed.hashCode(), base.hashCode()) << "component " << i;
        // A second record built from the same fields checks the other direction: equal content
        // must give equal records and equal hashes.
        EXPECT_EQ(MqttConfig(f), changed);
        EXPECT_EQ(MqttConfig(f).hashCode(), changed.hashCode());
    }
}

TEST(InitConfigTest, NestedRecordsCountInEqualityAndHash) {
    const InitConfig base = InitConfig::defaultConfig();
    using F = InitConfig::Fields;
    // Order and absence count as content. Swapping the listeners changes the record although the
    // same two remain, an HttpConfig without a port is tried apart from having no HttpConfig at
    // all, and "info" is not "INFO".
    const std::vector<std::function<void(F&)>> changes = {
        [](F& f) { f.mqtt->pop_back(); },
        [](F& f) { std::swap((*f.mqtt)[0], (*f.mqtt)[1]); },
        [](F& f) { f.mqtt = std::nullopt; },
        [](F& f) {
            f.http = HttpConfig({.port = std::nullopt, .accessLog = false, .ssl = std::nullopt});
        },
        [](F& f) { f.http = std::nullopt; },
        [](F& f) {
            // A nested record is changed by copying its fields, altering the copy and wrapping it
            // in a new record. The dereference relies on the default config having a system part.
            auto s = f.system->fields();
            s.shareStrategy = Strategy::HASH;
            f.system = SystemConfig(s);
        },
        [](F& f) {
            auto s = f.system->fields();
            s.maxRetainExpiryInterval = 60;
            f.system = SystemConfig(s);
        },
        [](F& f) { f.log = LogConfig({.level = "info", .persisted = false}); },
        [](F& f) { f.log = LogConfig({.level = std::nullopt, .persisted = false}); },
        [](F& f) { f.log = std::nullopt; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        F f = base.fields();
        changes[i](f);
        EXPECT_NE(InitConfig(f), base) << "change " << i;
        EXPECT_NE(InitConfig(f).hashCode(), base.hashCode()) << "change " << i;
    }
    // Separately built defaults are equal and hash alike, so neither result depends on object
    // identity.
    EXPECT_EQ(InitConfig::defaultConfig(), base);
    EXPECT_EQ(InitConfig::defaultConfig().hashCode(), base.hashCode());
    EXPECT_EQ(std::hash<InitConfig>()(base), static_cast<size_t>(base.hashCode()));
}

TEST(InitConfigTest, TextForms) {
    // An absent optional prints as null, and strings appear without quotes, so this form is not
    // JSON.
    EXPECT_EQ(SslConfig({.key = "k.pem", .crt = "c.pem", .ca = std::nullopt}).toString(),
              "SslConfig[key=k.pem, crt=c.pem, ca=null]");
    EXPECT_EQ(HttpConfig().toString(), "HttpConfig[port=null, accessLog=false, ssl=null]");
    EXPECT_EQ(LogConfig({.level = "INFO", .persisted = true}).toString(),
              "LogConfig[level=INFO, persisted=true]");
    EXPECT_EQ(InitConfig().toString(), "InitConfig[mqtt=null, http=null, system=null, log=null]");

    const InitConfig c = InitConfig::defaultConfig();
    EXPECT_EQ(c.system()->toString(),
              "SystemConfig[shareStrategy=RANDOM, maxSessionMessageSize=1000, "
              "maxRetainMessageSize=1000, maxRetainExpiryInterval=604800, "
              "unConfirmFlightWindowSize=100]");
    const std::string listener =
        "MqttConfig[host=0.0.0.0, port=1883, maxMessageSize=65535, connectTimeout=3000, "
        "wiretap=false, ssl=null, useWebsocket=false, websocketPath=/mqtt, proxy=false, "
        "maxQosLevel=2, supportWildcardSubscribe=true, supportShareSubscribe=true, "
        "retrySize=10, retryInterval=2000]";
    EXPECT_EQ((*c.mqtt())[0].toString(), listener);

    // The default has no ssl, so it is filled in to show the nested record printed in place. The
    // commas in the searched text prove that it stands between two other components.
    auto f = (*c.mqtt())[0].fields();
    f.ssl = SslConfig({.key = "k", .crt = "c", .ca = "ca"});
    EXPECT_NE(MqttConfig(f).toString().find(", ssl=SslConfig[key=k, crt=c, ca=ca], "),
              std::string::npos);

    const std::string whole = c.toString();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise.
    EXPECT_EQ(
        whole.rfind("InitConfig[mqtt=[" + listener + ", MqttConfig[host=0.0.0.0, port=8083", 0),
        0u);
    EXPECT_NE(whole.find("], http=HttpConfig[port=8080, accessLog=false, ssl=null], "
                         "system=SystemConfig[shareStrategy=RANDOM, "),
              std::string::npos);
    // The expected ending is 45 characters long. Its first bracket closes LogConfig and the second
    // closes InitConfig, so nothing may follow the log part.
    EXPECT_EQ(whole.substr(whole.size() - 45), ", log=LogConfig[level=INFO, persisted=false]]");
}

}  // namespace
}  // namespace halvik::config
