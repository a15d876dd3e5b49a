/*
 * Pins down how configuration objects become JSON text and how such text becomes objects again.
 * The defaults are compared byte for byte with a golden file, other objects with literal
 * fragments, and written texts are parsed back and compared with the object they came from.
 * Parsing yields either a configuration with an empty error or no configuration with a message
 * naming the problem, and the table of refusals runs under both treatments of missing values. The
 * cases share no state: each builds its input from a Fields struct, a literal or the golden file,
 * so their order does not matter.
 */
#include "halvik/config/JsonReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "support/TempDir.h"

namespace halvik::config {
namespace {

using namespace std::string_literals;

// The directory comes from the path the compiler was given for this source, not from the working
// directory of the test run. The golden files therefore have to stay in a folder beside this
// source, and the source tree has to be present where the tests run.
std::filesystem::path golden(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "golden" / name;
}

MqttConfig listenerWith(int32_t port) {
    MqttConfig::Fields f;
    f.port = port;
    return MqttConfig(f);
}

TEST(JsonReaderTest, WritesTheDefaultFileByteForByte) {
    const std::string expected = test::readBytes(golden("mqtt.json"));
    ASSERT_FALSE(expected.empty());
    const std::string text = JsonReader::bean2PrettyJson(InitConfig::defaultConfig());
    EXPECT_EQ(text, expected);
    // Size and line count are fixed apart from the golden file, so changing the writer and
    // regenerating that file together still fails here.
    EXPECT_EQ(text.size(), 1113u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);  // 49 lines, no final LF
    EXPECT_EQ(text.back(), '}');
}

TEST(JsonReaderTest, ReadsTheDefaultFileBackEqual) {
    EXPECT_EQ(JsonReader::readJson(golden("mqtt.json")), InitConfig::defaultConfig());
    EXPECT_EQ(JsonReader::readJson(golden("no-such-file.json")), std::nullopt);
}

// The layout of what the defaults never show: nested objects, an empty list,
// nulls, and the escaping of texts.
TEST(JsonReaderTest, WritesNestedEmptyAndEscapedValues) {
    MqttConfig::Fields m = listenerWith(1).fields();
    m.host = std::string("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9");
    m.ssl = SslConfig({.key = "k.pem", .crt = std::nullopt, .ca = std::nullopt});
    InitConfig::Fields f;
    f.mqtt = std::vector<MqttConfig>{MqttConfig(m)};
    f.http = HttpConfig({.port = std::nullopt, .accessLog = true, .ssl = std::nullopt});
    const std::string text = JsonReader::bean2PrettyJson(InitConfig(f));
    const std::string head =
        "{\n"
        "  \"mqtt\" : [ {\n"
        "    \"host\" : \"a\\\"b\\\\c/\\u0001\\u001F\\b\\f\\n\\r\\t\x7f\xc3\xa9\",\n"
        "    \"port\" : 1,\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Absent members are written as null rather than left out. Including the next key in the
    // fragment also fixes where the nested object stands in its listener.
    EXPECT_NE(text.find("    \"ssl\" : {\n"
                        "      \"key\" : \"k.pem\",\n"
                        "      \"crt\" : null,\n"
                        "      \"ca\" : null\n"
                        "    },\n"
                        "    \"useWebsocket\" : false,\n"),
              std::string::npos);
    EXPECT_NE(text.find("    \"retryInterval\" : 0\n"
                        "  } ],\n"
                        "  \"http\" : {\n"
                        "    \"port\" : null,\n"
                        "    \"accessLog\" : true,\n"
                        "    \"ssl\" : null\n"
                        "  },\n"
                        "  \"system\" : null,\n"
                        "  \"log\" : null\n"
                        "}"),
              std::string::npos);

    f.mqtt = std::vector<MqttConfig>{};
    // The 17 characters run from the opening brace to the comma after the list: 2 for the brace
    // and line feed, 2 of indent, 6 for the quoted key, 3 for the colon with its spaces, 3 for the
    // brackets and 1 comma.
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)).substr(0, 17), "{\n  \"mqtt\" : [ ],");
    EXPECT_EQ(
        JsonReader::bean2PrettyJson(InitConfig()),
        "{\n  \"mqtt\" : null,\n  \"http\" : null,\n  \"system\" : null,\n  \"log\" : null\n}");
}

TEST(JsonReaderTest, EveryWrittenTextReadsBackEqual) {
    InitConfig::Fields extremes;
    MqttConfig::Fields lo = listenerWith(std::numeric_limits<int32_t>::min()).fields();
    lo.retryInterval = std::numeric_limits<int32_t>::max();
    // The s suffix is needed because the text begins with a zero byte: built from a plain
    // character pointer, the string would be empty. After it come a control, the two characters
    // JSON must escape, and UTF-8 sequences of four and three bytes.
    lo.host = "\0\x01 \"\\ \xf0\x9f\x98\x80 \xe2\x82\xac"s;
    lo.websocketPath = "";
    // An empty text must come back as an empty text and not as an absent one, so key is given as
    // "" here while other cases leave members unset.
    lo.ssl = SslConfig({.key = "", .crt = "c", .ca = "\n"});
    extremes.mqtt = std::vector<MqttConfig>{MqttConfig(lo), listenerWith(0), MqttConfig()};
    // A port of -1 survives the round trip: the reader checks type and width of a number, not
    // whether it makes a usable port.
    extremes.http = HttpConfig({.port = -1, .accessLog = false, .ssl = SslConfig()});
    extremes.system = SystemConfig({.shareStrategy = Strategy::HASH,
                                    .maxSessionMessageSize = -5,
                                    .maxRetainMessageSize = 0,
                                    .maxRetainExpiryInterval = std::numeric_limits<int64_t>::min(),
                                    .unConfirmFlightWindowSize = 7});
    extremes.log = LogConfig({.level = std::nullopt, .persisted = true});

    InitConfig::Fields emptyList;
    emptyList.mqtt = std::vector<MqttConfig>{};
    emptyList.system = SystemConfig({.shareStrategy = std::nullopt,
                                     .maxSessionMessageSize = 0,
                                     .maxRetainMessageSize = 0,
                                     .maxRetainExpiryInterval = std::numeric_limits<int64_t>::max(),
                                     .unConfirmFlightWindowSize = 0});

    for (const InitConfig& c :
         {InitConfig::defaultConfig(), InitConfig(), InitConfig(extremes), InitConfig(emptyList)}) {
        const std::string text = JsonReader::bean2PrettyJson(c);
        // The writer reports failure with an empty text; stopping on it keeps that failure from
        // showing up as a parse error.
        ASSERT_FALSE(text.empty());
        const ParsedConfig back = JsonReader::parse(text);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.config, c) << text;
    }
}

TEST(JsonReaderTest, TextThatIsNotUtf8CannotBeWritten) {
    InitConfig::Fields f;
    // 0xC3 announces a two-byte sequence that the text ends without completing. One such text
    // makes the whole result empty, so the caller does not get half a configuration.
    f.log = LogConfig({.level = std::string("\xc3"), .persisted = false});
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)), "");
    // The bits decode to 0xD000 + 0x800 + 0 = 0xD800, a code point UTF-8 does not allow, although
    // the byte pattern itself looks complete.
    f.log = LogConfig({.level = std::string("\xed\xa0\x80"), .persisted = false});  // surrogate
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)), "");
}

struct Invalid {
    const char* text;
    const char* reason;
};

TEST(JsonReaderTest, InvalidFilesGiveNoConfigurationAndNameTheProblem) {
    // Ordered by stage: syntax, root value, unknown keys, strategy names, repeated keys, then
    // types and ranges. Lines count from 1 and list positions from 0, so the second listener's
    // object is mqtt[1].ssl. Type is told apart from range: 1883.0 is no integer at all, while
    // 2147483648 is one and exceeds the 32-bit maximum by 1. A key holding a line feed is shown
    // escaped, so the message stays on one line.
    const Invalid cases[] = {
        {"", "the file is empty"},
        {"  \n", "syntax error at line 2"},
        {"{\n  \"mqtt\" : [ {\n    \"port\" 1883\n  } ]\n}", "syntax error at line 3"},
        {"{\n  // no comments\n}", "syntax error at line 2"},
        {"{ /* no comments */ }", "syntax error at line 1"},
        {"{\n  \"log\" : { \"level\" : \"INFO\", },\n}", "syntax error at line 2"},
        {"{ \"mqtt\" : [ { }, ] }", "syntax error at line 1"},
        {"{ 'log' : null }", "syntax error at line 1"},
        {"{ log : null }", "syntax error at line 1"},
        {"{ \"mqtt\" : [ { \"port\" : 01883 } ] }", "syntax error at line 1"},
        {"{ \"mqtt\" : [ { \"port\" : NaN } ] }", "syntax error at line 1"},
        {"{ \"system\" : { \"maxRetainExpiryInterval\" : 1e999 } }",
         "number out of range at line 1"},
        {"null", "the file holds null"},
        {"[ ]", "the root value is not an object"},
        {"\"mqtt\"", "the root value is not an object"},
        {"{ \"mqtt\" : [ { \"Port\" : 1884 } ] }", "unknown key \"Port\" in mqtt[0]"},
        {"{ \"mqtt\" : [ { }, { \"ssl\" : { \"pem\" : \"x\" } } ] }",
         "unknown key \"pem\" in mqtt[1].ssl"},
        {"{ \"Log\" : null }", "unknown key \"Log\" in the root object"},
        {"{ \"http\" : { \"path\" : \"/\" } }", "unknown key \"path\" in http"},
        {"{ \"log\" : { \"lev\\nel\" : \"INFO\" } }", "unknown key \"lev\\nel\" in log"},
        {"{ \"system\" : { \"shareStrategy\" : \"random\" } }",
         "\"shareStrategy\" in system must be \"HASH\" or \"RANDOM\""},
        {"{ \"system\" : { \"shareStrategy\" : \"Hash\" } }",
         "\"shareStrategy\" in system must be \"HASH\" or \"RANDOM\""},
        {"{ \"system\" : { \"shareStrategy\" : 0 } }",
         "\"shareStrategy\" in system must be \"HASH\" or \"RANDOM\""},
        {"{ \"log\" : { \"level\" : \"INFO\", \"level\" : \"DEBUG\" } }",
         "key \"level\" given twice in log"},
        {"{ \"mqtt\" : [ { \"port\" : 1 } ], \"mqtt\" : [ ] }",
         "key \"mqtt\" given twice in the root object"},
        {"{ \"mqtt\" : [ { }, { \"ssl\" : { \"ca\" : null, \"ca\" : null } } ] }",
         "key \"ca\" given twice in mqtt[1].ssl"},
        {"{ \"mqtt\" : { \"port\" : 1883 } }", "\"mqtt\" must be an array"},
        {"{ \"mqtt\" : [ { }, 1883 ] }", "mqtt[1] must be an object"},
        {"{ \"mqtt\" : [ null ] }", "mqtt[0] must be an object"},
        {"{ \"mqtt\" : [ { \"port\" : \"1883\" } ] }",
         "\"port\" in mqtt[0] must be a 32-bit integer"},
        {"{ \"mqtt\" : [ { \"port\" : 1883.0 } ] }",
         "\"port\" in mqtt[0] must be a 32-bit integer"},
        {"{ \"mqtt\" : [ { \"port\" : 2147483648 } ] }", "\"port\" in mqtt[0] is out of range"},
        {"{ \"mqtt\" : [ { \"port\" : -2147483649 } ] }", "\"port\" in mqtt[0] is out of range"},
        {"{ \"system\" : { \"maxRetainExpiryInterval\" : 9223372036854775808 } }",
         "\"maxRetainExpiryInterval\" in system is out of range"},
        {"{ \"system\" : { \"maxRetainExpiryInterval\" : \"60\" } }",
         "\"maxRetainExpiryInterval\" in system must be a 64-bit integer"},
        {"{ \"mqtt\" : [ { \"host\" : 0 } ] }", "\"host\" in mqtt[0] must be a text"},
        {"{ \"mqtt\" : [ { \"proxy\" : 1 } ] }", "\"proxy\" in mqtt[0] must be true or false"},
        {"{ \"mqtt\" : [ { \"ssl\" : true } ] }", "\"ssl\" in mqtt[0] must be an object"},
        {"{ \"log\" : \"INFO\" }", "\"log\" must be an object"},
        {"{ \"http\" : { \"port\" : false } }", "\"port\" in http must be a 32-bit integer"},
    };
    for (const Invalid& c : cases) {
        // Filling gaps from the defaults must not hide a mistake, so each text has to fail with
        // the same message in both modes.
        for (Gaps gaps : {Gaps::Empty, Gaps::Defaults}) {
            const ParsedConfig parsed = JsonReader::parse(c.text, gaps);
            EXPECT_FALSE(parsed.config) << c.text;
            EXPECT_EQ(parsed.error, c.reason) << c.text;
        }
    }
}

TEST(JsonReaderTest, OnlyTheFirstJsonValueIsRead) {
    // What follows the first object would be refused by itself, for its unknown key, comment or
    // stray commas, so success shows that reading stops at the closing brace.
    for (const char* text : {"{ \"log\" : null } { \"Port\" : 1 }", "{ \"log\" : null }\n// x",
                             "{ \"log\" : null } ,,, garbage"}) {
        const ParsedConfig parsed = JsonReader::parse(text);
        EXPECT_EQ(parsed.error, "") << text;
        EXPECT_EQ(parsed.config, InitConfig()) << text;
    }
}

TEST(JsonReaderTest, AbsentAndNullComponentsAreEmpty) {
    const ParsedConfig parsed = JsonReader::parse(
        R"({ "mqtt" : [ { "port" : 1884, "host" : null } ], "http" : { }, "system" : { "shareStrategy" : null } })");
    ASSERT_TRUE(parsed.config) << parsed.error;
    InitConfig::Fields f;
    // The listener's null host equals a host left out. An empty http object still gives a present
    // HttpConfig with nothing set, unlike an absent http, which gives no component.
    f.mqtt = std::vector<MqttConfig>{listenerWith(1884)};
    f.http = HttpConfig();
    f.system = SystemConfig();
    EXPECT_EQ(*parsed.config, InitConfig(f));
    EXPECT_EQ(parsed.config->http()->port(), std::nullopt);
}

TEST(JsonReaderTest, DefaultsFillWhatTheFileLeavesOut) {
    const InitConfig defaults = InitConfig::defaultConfig();
    const MqttConfig firstDefault = (*defaults.mqtt())[0];

    // A listener with only "port" takes the first default listener's values.
    auto parsed = JsonReader::parse(R"({ "mqtt" : [ { "port" : 1884 }, { "ssl" : null } ] })",
                                    Gaps::Defaults);
    ASSERT_TRUE(parsed.config) << parsed.error;
    MqttConfig::Fields only = firstDefault.fields();
    only.port = 1884;
    // The second listener gave only a null ssl, which counts as left out, so it ends up equal to
    // the first default. Its values come from that first default listener too, not from the
    // default at its own position.
    EXPECT_EQ(*parsed.config->mqtt(), (std::vector<MqttConfig>{MqttConfig(only), firstDefault}));
    EXPECT_EQ(parsed.config->http(), defaults.http());
    EXPECT_EQ(parsed.config->system(), defaults.system());
    EXPECT_EQ(parsed.config->log(), std::nullopt);  // the logger's default set-up

    // Given values stay, even where they are the empty ones; absent ones fill.
    parsed = JsonReader::parse(
        R"({ "mqtt" : [ { "port" : 0, "supportShareSubscribe" : false, "connectTimeout" : 3 } ],
             "system" : { "shareStrategy" : "HASH" }, "http" : { "accessLog" : true },
             "log" : { "persisted" : true } })",
        Gaps::Defaults);
    ASSERT_TRUE(parsed.config) << parsed.error;
    MqttConfig::Fields given = firstDefault.fields();
    given.port = 0;
    given.supportShareSubscribe = false;
    given.connectTimeout = 3;
    EXPECT_EQ(*parsed.config->mqtt(), std::vector<MqttConfig>{MqttConfig(given)});
    SystemConfig::Fields system = defaults.system()->fields();
    system.shareStrategy = Strategy::HASH;
    EXPECT_EQ(parsed.config->system(), SystemConfig(system));
    EXPECT_EQ(parsed.config->http(),
              HttpConfig({.port = std::nullopt, .accessLog = true, .ssl = std::nullopt}));
    EXPECT_EQ(parsed.config->log(), LogConfig({.level = std::nullopt, .persisted = true}));

    // An absent or null list is the two default listeners; an empty one is none.
    for (const char* text : {"{ }", "{ \"mqtt\" : null }"}) {
        parsed = JsonReader::parse(text, Gaps::Defaults);
        ASSERT_TRUE(parsed.config) << parsed.error;
        EXPECT_EQ(parsed.config->mqtt(), defaults.mqtt());
    }
    parsed = JsonReader::parse("{ \"mqtt\" : [ ] }", Gaps::Defaults);
    ASSERT_TRUE(parsed.config) << parsed.error;
    EXPECT_EQ(parsed.config->mqtt(), std::vector<MqttConfig>{});
}

}  // namespace
}  // namespace halvik::config
