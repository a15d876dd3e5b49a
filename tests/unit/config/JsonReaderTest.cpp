/*
 * Checks the configuration writer and parser against each other and against fixed texts.
 * Configurations are built from plain Fields structs, written with bean2PrettyJson, and the text
 * is compared byte for byte or parsed back and compared by value. Hand-written texts go the other
 * way through parse, which returns a configuration or an error naming a place and a reason, and
 * both halves of that result are checked. The Gaps argument decides whether components left out of
 * a text stay empty or take default values, so the expected value depends on the mode. The tests
 * share no state beyond the two small helpers and the golden file.
 */
#include "halvik/config/JsonReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "support/TempDir.h"

namespace halvik::config {
namespace {

using namespace std::string_literals;

// The path is built from the location of this source file as the compiler was given it, so the
// golden directory must still be there when the tests run. With an absolute __FILE__ the working
// directory does not matter.
std::filesystem::path golden(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "golden" / name;
}

// Everything but the port keeps the initial value in Fields. Tests use the result as the expected
// value of a listener that gives only a port, or call fields() on it to get a valid starting point
// to change.
MqttConfig listenerWith(int32_t port) {
    MqttConfig::Fields f;
    f.port = port;
    return MqttConfig(f);
}

TEST(JsonReaderTest, WritesTheDefaultFileByteForByte) {
    const std::string expected = test::readBytes(golden("mqtt.json"));
    // Stops here when there is nothing to compare with, so that the failure points at the golden
    // file and not at the writer.
    ASSERT_FALSE(expected.empty());
    const std::string text = JsonReader::bean2PrettyJson(InitConfig::defaultConfig());
    EXPECT_EQ(text, expected);
    // The size and line count are fixed apart from the golden file. If the writer and the file
    // change together, the comparison above still passes but these two fail.
    EXPECT_EQ(text.size(), 1113u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);  // 49 lines, no final LF
    EXPECT_EQ(text.back(), '}');
}

TEST(JsonReaderTest, ReadsTheDefaultFileBackEqual) {
    // The left side is an optional and the right a plain configuration, so this also fails when
    // nothing could be read. A file that does not exist gives an empty optional, not an exception
    // or the defaults.
    EXPECT_EQ(JsonReader::readJson(golden("mqtt.json")), InitConfig::defaultConfig());
    EXPECT_EQ(JsonReader::readJson(golden("no-such-file.json")), std::nullopt);
}

// The layout of what the defaults never show: nested objects, an empty list,
// nulls, and the escaping of texts.
TEST(JsonReaderTest, WritesNestedEmptyAndEscapedValues) {
    MqttConfig::Fields m = listenerWith(1).fields();
    m.host = std::string("a\"b\\c/\x01\x1f\b\f\n\r\t\x7f\xc3\xa9");
    m.ssl = SslConfig({.key = "k.pem", .crt = std::nullopt, .ca = std::nullopt});
    // The system and log components stay unset, so they must appear as null and not be left out.
    InitConfig::Fields f;
    f.mqtt = std::vector<MqttConfig>{MqttConfig(m)};
    f.http = HttpConfig({.port = std::nullopt, .accessLog = true, .ssl = std::nullopt});
    const std::string text = JsonReader::bean2PrettyJson(InitConfig(f));
    // Compared as a prefix, which fixes the order of the first keys as well as the two-space
    // indentation and the list's opening on one line.
    const std::string head =
        "{\n"
        "  \"mqtt\" : [ {\n"
        "    \"host\" : \"a\\\"b\\\\c/\\u0001\\u001F\\b\\f\\n\\r\\t\x7f\xc3\xa9\",\n"
        "    \"port\" : 1,\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The search text takes in the indentation and the next key, so it matches only if the object
    // sits one level deeper than its listener, writes its missing texts as null and is followed by
    // useWebsocket.
    EXPECT_NE(text.find("    \"ssl\" : {\n"
                        "      \"key\" : \"k.pem\",\n"
                        "      \"crt\" : null,\n"
                        "      \"ca\" : null\n"
                        "    },\n"
                        "    \"useWebsocket\" : false,\n"),
              std::string::npos);
    // Starts at the listener's last key, to cover how the list closes and how an object outside a
    // list is laid out.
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
    // 17 is the length of the expected text: 2 for the brace and line feed, 2 spaces, 6 for the
    // quoted key, 3 for the colon with its spaces, 3 for the brackets and 1 for the comma. An
    // empty list stays on one line and differs from the null of an unset one below.
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)).substr(0, 17), "{\n  \"mqtt\" : [ ],");
    EXPECT_EQ(
        JsonReader::bean2PrettyJson(InitConfig()),
        "{\n  \"mqtt\" : null,\n  \"http\" : null,\n  \"system\" : null,\n  \"log\" : null\n}");
}

TEST(JsonReaderTest, EveryWrittenTextReadsBackEqual) {
    InitConfig::Fields extremes;
    MqttConfig::Fields lo = listenerWith(1).fields();
    lo.retryInterval = std::numeric_limits<int32_t>::max();
    lo.maxQosLevel = 2;
    // The s suffix keeps the length of the literal. Without it the text would end at the leading
    // zero byte and the host would be empty. The rest mixes a control character, escapes, a
    // four-byte and a three-byte UTF-8 character.
    lo.host = "\0\x01 \"\\ \xf0\x9f\x98\x80 \xe2\x82\xac"s;
    lo.websocketPath = "";
    lo.ssl = SslConfig({.key = "", .crt = "c", .ca = "\n"});
    extremes.mqtt = std::vector<MqttConfig>{MqttConfig(lo), listenerWith(65535)};
    // An SslConfig with nothing set is written as an object of nulls and must come back as a
    // present object, not as a missing one.
    extremes.http = HttpConfig({.port = 65535, .accessLog = false, .ssl = SslConfig()});
    extremes.system = SystemConfig({.shareStrategy = Strategy::HASH,
                                    .maxSessionMessageSize = 0,
                                    .maxRetainMessageSize = 0,
                                    .maxRetainExpiryInterval = 0,
                                    .unConfirmFlightWindowSize = 7});
    extremes.log = LogConfig({.level = std::nullopt, .persisted = true});

    InitConfig::Fields emptyList;
    // An empty list must not turn into an unset one on the way through the text.
    emptyList.mqtt = std::vector<MqttConfig>{};
    // The largest int64_t has more digits than a double can hold, so a parser that went through
    // floating point would not return the same number.
    emptyList.system = SystemConfig({.shareStrategy = std::nullopt,
                                     .maxSessionMessageSize = 0,
                                     .maxRetainMessageSize = 0,
                                     .maxRetainExpiryInterval = std::numeric_limits<int64_t>::max(),
                                     .unConfirmFlightWindowSize = 0});

    // parse is called without a Gaps argument, which leaves gaps empty. With Gaps::Defaults the
    // unset parts of InitConfig() would come back filled and no longer compare equal.
    for (const InitConfig& c :
         {InitConfig::defaultConfig(), InitConfig(), InitConfig(extremes), InitConfig(emptyList)}) {
        const std::string text = JsonReader::bean2PrettyJson(c);
        // Empty text is how the writer reports failure, and parsing it would only give a second,
        // less useful error.
        ASSERT_FALSE(text.empty());
        const ParsedConfig back = JsonReader::parse(text);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.config, c) << text;
    }
}

TEST(JsonReaderTest, TextThatIsNotUtf8CannotBeWritten) {
    InitConfig::Fields f;
    // 0xc3 opens a two-byte UTF-8 sequence, but no second byte follows. The empty result cannot be
    // confused with a written configuration, since even one with nothing set has its braces and
    // four keys.
    f.log = LogConfig({.level = std::string("\xc3"), .persisted = false});
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)), "");
    f.log = LogConfig({.level = std::string("\xed\xa0\x80"), .persisted = false});  // surrogate
    EXPECT_EQ(JsonReader::bean2PrettyJson(InitConfig(f)), "");
}

struct Invalid {
    const char* text;
    // Compared for equality with the whole error, so a change of wording in the parser has to be
    // made here too.
    const char* reason;
};

TEST(JsonReaderTest, InvalidFilesGiveNoConfigurationAndNameTheProblem) {
    // The cases go from broken syntax, reported by line and column, to valid JSON of the wrong
    // shape, reported by the path to the component. List positions in a path count from 0, so
    // mqtt[1].ssl belongs to the second listener. Keys and strategy names are case-sensitive, a
    // repeated key is refused even when both values are null, and 1883.0 is refused as a port
    // although its value is whole.
    const Invalid cases[] = {
        {"", "the file is empty"},
        {"  \n",
         "line 2, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        // The column is that of the last character read: the end of the token.
        {"{\n  \"mqtt\" : [ {\n    \"port\" 1883\n  } ]\n}",
         "line 3, column 15: syntax error while parsing object separator - unexpected number "
         "literal; expected ':'"},
        {"{\n  // no comments\n}",
         "line 2, column 3: syntax error while parsing object key - invalid literal; expected "
         "string literal (JSON has no comments)"},
        {"{ /* no comments */ }",
         "line 1, column 3: syntax error while parsing object key - invalid literal; expected "
         "string literal (JSON has no comments)"},
        {"{\n  \"log\" : { \"level\" : \"INFO\", },\n}",
         "line 2, column 31: syntax error while parsing object key - unexpected '}'; expected "
         "string literal"},
        {"{ \"mqtt\" : [ { }, ] }",
         "line 1, column 19: syntax error while parsing value - unexpected ']'; expected '[', "
         "'{', or a literal"},
        {"{ 'log' : null }",
         "line 1, column 3: syntax error while parsing object key - invalid literal; expected "
         "string literal"},
        {"{ log : null }",
         "line 1, column 3: syntax error while parsing object key - invalid literal; expected "
         "string literal"},
        {"{ \"mqtt\" : [ { \"port\" : 01883 } ] }",
         "line 1, column 29: syntax error while parsing object - unexpected number literal; "
         "expected '}'"},
        {"{ \"mqtt\" : [ { \"port\" : NaN } ] }",
         "line 1, column 25: syntax error while parsing value - invalid literal"},
        {"{ \"system\" : { \"maxRetainExpiryInterval\" : 1e999 } }",
         "line 1, column 48: number overflow parsing '1e999'"},
        // Columns count characters: the two bytes of "é" are one.
        {"{ \"h\xc3\xa9\" : x }",
         "line 1, column 10: syntax error while parsing value - invalid literal"},
        {"null", "the file holds null"},
        {"[ ]", "the root value is not an object"},
        {"\"mqtt\"", "the root value is not an object"},
        {"{ \"mqtt\" : [ { \"Port\" : 1884 } ] }", "mqtt[0]: unknown key \"Port\""},
        {"{ \"mqtt\" : [ { }, { \"ssl\" : { \"pem\" : \"x\" } } ] }",
         "mqtt[1].ssl: unknown key \"pem\""},
        {"{ \"Log\" : null }", "the root object: unknown key \"Log\""},
        {"{ \"http\" : { \"path\" : \"/\" } }", "http: unknown key \"path\""},
        {"{ \"log\" : { \"lev\\nel\" : \"INFO\" } }", "log: unknown key \"lev\\nel\""},
        {"{ \"system\" : { \"shareStrategy\" : \"random\" } }",
         "system.shareStrategy: must be \"HASH\" or \"RANDOM\""},
        {"{ \"system\" : { \"shareStrategy\" : \"Hash\" } }",
         "system.shareStrategy: must be \"HASH\" or \"RANDOM\""},
        {"{ \"system\" : { \"shareStrategy\" : 0 } }",
         "system.shareStrategy: must be \"HASH\" or \"RANDOM\""},
        {"{ \"log\" : { \"level\" : \"INFO\", \"level\" : \"DEBUG\" } }",
         "log: key \"level\" given twice"},
        {"{ \"mqtt\" : [ { \"port\" : 1 } ], \"mqtt\" : [ ] }",
         "the root object: key \"mqtt\" given twice"},
        {"{ \"mqtt\" : [ { }, { \"ssl\" : { \"ca\" : null, \"ca\" : null } } ] }",
         "mqtt[1].ssl: key \"ca\" given twice"},
        {"{ \"mqtt\" : { \"port\" : 1883 } }", "mqtt: must be an array"},
        {"{ \"mqtt\" : [ { }, 1883 ] }", "mqtt[1]: must be an object"},
        {"{ \"mqtt\" : [ null ] }", "mqtt[0]: must be an object"},
        {"{ \"mqtt\" : [ { \"port\" : \"1883\" } ] }",
         "mqtt[0].port: must be a whole number from 1 to 65535"},
        {"{ \"mqtt\" : [ { \"port\" : 1883.0 } ] }",
         "mqtt[0].port: must be a whole number from 1 to 65535"},
        {"{ \"mqtt\" : [ { \"host\" : 0 } ] }", "mqtt[0].host: must be a text"},
        {"{ \"mqtt\" : [ { \"proxy\" : 1 } ] }", "mqtt[0].proxy: must be true or false"},
        {"{ \"mqtt\" : [ { \"ssl\" : true } ] }", "mqtt[0].ssl: must be an object"},
        {"{ \"log\" : \"INFO\" }", "log: must be an object"},
        {"{ \"http\" : { \"port\" : false } }",
         "http.port: must be a whole number from 1 to 65535"},
        {"{ \"system\" : { \"maxRetainExpiryInterval\" : \"60\" } }",
         "system.maxRetainExpiryInterval: must be a whole number from 0 to 9223372036854775807"},
    };
    for (const Invalid& c : cases) {
        // The mode must not change the outcome: defaults fill gaps but never replace something
        // wrong, so even a file holding just null is an error in both modes.
        for (Gaps gaps : {Gaps::Empty, Gaps::Defaults}) {
            const ParsedConfig parsed = JsonReader::parse(c.text, gaps);
            EXPECT_FALSE(parsed.config) << c.text;
            EXPECT_EQ(parsed.error, c.reason) << c.text;
        }
    }
}

// Each number component takes both ends of its range and nothing past them.
TEST(JsonReaderTest, NumbersOutsideTheirRangeAreRefused) {
    struct Bound {
        const char* object;  // the JSON text around the number, %s standing for it
        const char* path;
        const char* lowest;
        const char* highest;
        // Numbers are kept as texts because some of them do not fit an int64_t, and because the
        // error must repeat the digits as the file gives them.
        const char* below;
        const char* above;
        const char* range;
    };
    // Some values past the range would look valid if they were cut to 32 bits before the check:
    // 4294967296 would become 0 and -2147483649 would become 2147483647, both allowed for
    // retryInterval. They show that the range is checked on the full number.
    const Bound bounds[] = {
        {R"({ "mqtt" : [ { "port" : %s } ] })", "mqtt[0].port", "1", "65535", "0", "65536",
         "1 to 65535"},
        {R"({ "mqtt" : [ { }, { "port" : %s } ] })", "mqtt[1].port", "1", "65535", "-1", "70000",
         "1 to 65535"},
        {R"({ "http" : { "port" : %s } })", "http.port", "1", "65535", "0", "65536", "1 to 65535"},
        {R"({ "mqtt" : [ { "maxMessageSize" : %s } ] })", "mqtt[0].maxMessageSize", "0",
         "2147483647", "-1", "2147483648", "0 to 2147483647"},
        {R"({ "mqtt" : [ { "connectTimeout" : %s } ] })", "mqtt[0].connectTimeout", "0",
         "2147483647", "-1", "2147483648", "0 to 2147483647"},
        {R"({ "mqtt" : [ { "maxQosLevel" : %s } ] })", "mqtt[0].maxQosLevel", "0", "2", "-1", "3",
         "0 to 2"},
        {R"({ "mqtt" : [ { "retrySize" : %s } ] })", "mqtt[0].retrySize", "0", "2147483647", "-1",
         "2147483648", "0 to 2147483647"},
        {R"({ "mqtt" : [ { "retryInterval" : %s } ] })", "mqtt[0].retryInterval", "0", "2147483647",
         "-2147483649", "4294967296", "0 to 2147483647"},
        {R"({ "system" : { "maxSessionMessageSize" : %s } })", "system.maxSessionMessageSize", "0",
         "2147483647", "-1", "2147483648", "0 to 2147483647"},
        {R"({ "system" : { "maxRetainMessageSize" : %s } })", "system.maxRetainMessageSize", "0",
         "2147483647", "-1", "2147483648", "0 to 2147483647"},
        {R"({ "system" : { "maxRetainExpiryInterval" : %s } })", "system.maxRetainExpiryInterval",
         "0", "9223372036854775807", "-1", "9223372036854775808", "0 to 9223372036854775807"},
        {R"({ "system" : { "unConfirmFlightWindowSize" : %s } })",
         "system.unConfirmFlightWindowSize", "0", "2147483647", "-9223372036854775808",
         "18446744073709551615", "0 to 2147483647"},
    };
    // Puts the number in place of the two characters %s. Each object text must contain that mark,
    // or find returns npos and replace throws.
    const auto with = [](const char* object, const char* number) {
        std::string text = object;
        text.replace(text.find("%s"), 2, number);
        return text;
    };
    for (const Bound& b : bounds) {
        for (const char* good : {b.lowest, b.highest}) {
            const ParsedConfig parsed = JsonReader::parse(with(b.object, good), Gaps::Defaults);
            EXPECT_TRUE(parsed.config) << b.path << " " << good << ": " << parsed.error;
        }
        for (const char* bad : {b.below, b.above}) {
            const ParsedConfig parsed = JsonReader::parse(with(b.object, bad), Gaps::Defaults);
            EXPECT_FALSE(parsed.config) << b.path << " " << bad;
            // For the first row and 65536 this gives "mqtt[0].port: 65536 is out of range (1 to
            // 65535)". It is a different message from the one for values that are not whole
            // numbers.
            EXPECT_EQ(parsed.error,
                      std::string(b.path) + ": " + bad + " is out of range (" + b.range + ")");
        }
    }
}

// Nesting is bounded, so a deep file is refused at once and in little memory;
// the error names the first bracket past the bound.
TEST(JsonReaderTest, DeepNestingIsRefusedWhereItPassesTheBound) {
    // The text before the brackets is 11 characters long, so the first bracket is in column 12.
    // The outer object is level 1 and the brackets in columns 12 to 26 are levels 2 to 16, which
    // makes the one in column 27 the first too deep.
    const std::string deep =
        "{ \"mqtt\" : " + std::string(200000, '[') + std::string(200000, ']') + " }";
    ParsedConfig parsed = JsonReader::parse(deep);
    EXPECT_FALSE(parsed.config);
    EXPECT_EQ(parsed.error, "line 1, column 27: arrays and objects nested deeper than 16 levels");

    // Sixteen levels are read (and then refused for their shape); brackets and
    // escaped quotes inside strings do not count.
    const std::string head = "{ \"mqtt\" : [ { \"host\" : \"[[{{\\\"[[\", \"ssl\" : { \"key\" :\n ";
    const std::string tail = " } } ] }";
    parsed = JsonReader::parse(head + std::string(12, '[') + std::string(12, ']') + tail);
    // An error about the shape proves that the text got past the depth check.
    EXPECT_EQ(parsed.error, "mqtt[0].ssl.key: must be a text");
    parsed = JsonReader::parse(head + std::string(13, '[') + std::string(13, ']') + tail);
    EXPECT_EQ(parsed.error, "line 2, column 14: arrays and objects nested deeper than 16 levels");
}

TEST(JsonReaderTest, OnlyTheFirstJsonValueIsRead) {
    // Each text goes on with something that would be refused inside the first value: an unknown
    // key, a comment and stray characters. Reading ends at the closing brace, so none of it causes
    // an error.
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
    f.mqtt = std::vector<MqttConfig>{listenerWith(1884)};
    // An empty object gives a present component with nothing in it, which is not the same as a
    // missing one.
    f.http = HttpConfig();
    f.system = SystemConfig();
    EXPECT_EQ(*parsed.config, InitConfig(f));
    EXPECT_EQ(parsed.config->http()->port(), std::nullopt);
}

TEST(JsonReaderTest, DefaultsFillWhatTheFileLeavesOut) {
    const InitConfig defaults = InitConfig::defaultConfig();
    // A copy of the one listener that fills the gaps of every listener in a file, whatever its
    // position in the list.
    const MqttConfig firstDefault = (*defaults.mqtt())[0];

    // A listener with only "port" takes the first default listener's values.
    auto parsed = JsonReader::parse(R"({ "mqtt" : [ { "port" : 1884 }, { "ssl" : null } ] })",
                                    Gaps::Defaults);
    ASSERT_TRUE(parsed.config) << parsed.error;
    MqttConfig::Fields only = firstDefault.fields();
    only.port = 1884;
    // The second listener gives only a null, which counts as a gap, so it equals the first default
    // listener and not the default at its own position.
    EXPECT_EQ(*parsed.config->mqtt(), (std::vector<MqttConfig>{MqttConfig(only), firstDefault}));
    EXPECT_EQ(parsed.config->http(), defaults.http());
    EXPECT_EQ(parsed.config->system(), defaults.system());
    EXPECT_EQ(parsed.config->log(), std::nullopt);  // the logger's default set-up

    // Given values stay, even where they are the empty ones; absent ones fill.
    parsed = JsonReader::parse(
        R"({ "mqtt" : [ { "port" : 1, "supportShareSubscribe" : false, "connectTimeout" : 0 } ],
             "system" : { "shareStrategy" : "HASH" }, "http" : { "accessLog" : true },
             "log" : { "persisted" : true } })",
        Gaps::Defaults);
    ASSERT_TRUE(parsed.config) << parsed.error;
    // false and 0 are given values, not gaps, so they must survive even though they look like
    // unset ones.
    MqttConfig::Fields given = firstDefault.fields();
    given.port = 1;
    given.supportShareSubscribe = false;
    given.connectTimeout = 0;
    EXPECT_EQ(*parsed.config->mqtt(), std::vector<MqttConfig>{MqttConfig(given)});
    SystemConfig::Fields system = defaults.system()->fields();
    system.shareStrategy = Strategy::HASH;
    EXPECT_EQ(parsed.config->system(), SystemConfig(system));
    // Unlike listeners and the system component, an http object that is present is not filled from
    // the defaults: its port and ssl stay empty. The same holds for the level in log below.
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
