/*
 * Exercises reading and writing of mqtt.json in a directory, with real files on disk. Each test
 * works in temporary directories of its own, puts the file into a chosen state, calls ConfigFile
 * and then compares the returned value, the text sent to the error stream and the bytes left on
 * disk. Results are optionals or booleans, so a refused file shows up as an empty value or false
 * together with an unchanged directory. The expected default file is a golden copy kept beside
 * this source.
 */
#include "halvik/config/ConfigFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "support/TempDir.h"

namespace halvik::config {
namespace {

// The path comes from __FILE__, so the golden file must still be where the compiler saw this
// source when the test runs.
std::string goldenDefault() {
    return test::readBytes(std::filesystem::path(__FILE__).parent_path() / "golden" / "mqtt.json");
}

// Counts direct children only, whatever their type, so a stray temporary file shows up as a count
// of 2.
size_t entries(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

TEST(ConfigFileTest, MissingFileGivesDefaultsAndWritesThem) {
    test::TempDir dir;
    std::ostringstream err;
    // The optional is compared with a plain value: an empty result counts as unequal and fails
    // here without being dereferenced.
    EXPECT_EQ(ConfigFile::load(dir.path(), err), InitConfig::defaultConfig());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(test::readBytes(dir / "mqtt.json"), goldenDefault());
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind

    // The next start reads the written file back, and leaves it alone.
    EXPECT_EQ(ConfigFile::inspect(dir.path()).state, ConfigFile::State::Read);
    EXPECT_EQ(ConfigFile::load(dir.path(), err), InitConfig::defaultConfig());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(test::readBytes(dir / "mqtt.json"), goldenDefault());
}

// The start-up line names the file, where the fault stands and what it is; the
// file stays as it was, and no configuration comes out.
TEST(ConfigFileTest, UnusableFileGivesNoConfigurationAndOneLineAndStaysAsItIs) {
    struct Case {
        const char* content;
        const char* reason;
    };
    const Case cases[] = {
        {"", "the file is empty"},
        {"{\n  \"mqtt\" : [ {\n    \"port\" : 1883,,\n",
         "line 3, column 19: syntax error while parsing object key - unexpected ','; expected "
         "string literal"},
        {"{\n  // comment\n  \"log\" : null\n}",
         "line 2, column 3: syntax error while parsing object key - invalid literal; expected "
         "string literal (JSON has no comments)"},
        {"null", "the file holds null"},
        {"{ \"mqtt\" : [ { \"prot\" : 1884 } ] }", "mqtt[0]: unknown key \"prot\""},
        {"{ \"mqtt\" : [ { \"port\" : 70000 } ] }",
         "mqtt[0].port: 70000 is out of range (1 to 65535)"},
        {"{ \"system\" : { \"shareStrategy\" : \"random\" } }",
         "system.shareStrategy: must be \"HASH\" or \"RANDOM\""},
        {"{ \"mqtt\" : [ { \"port\" : 1884, \"port\" : 1885 } ] }",
         "mqtt[0]: key \"port\" given twice"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        test::writeBytes(dir / "mqtt.json", c.content);
        std::ostringstream err;
        EXPECT_EQ(ConfigFile::load(dir.path(), err), std::nullopt) << c.content;
        // Comparing the whole stream, newline included, also rules out a second message.
        EXPECT_EQ(err.str(), (dir / "mqtt.json").string() + " is not usable: " + c.reason + "\n");
        EXPECT_EQ(test::readBytes(dir / "mqtt.json"), c.content);
        EXPECT_EQ(entries(dir.path()), 1u);
        EXPECT_EQ(ConfigFile::readConfig(dir.path()), std::nullopt);
    }
}

TEST(ConfigFileTest, UnreadableFileIsReported) {
    test::TempDir dir;
    // A directory under the file's name exists but cannot be read as a file, and this holds even
    // for root, whom permission bits would not stop.
    std::filesystem::create_directory(dir / "mqtt.json");
    std::ostringstream err;
    EXPECT_EQ(ConfigFile::load(dir.path(), err), std::nullopt);
    EXPECT_EQ(err.str(),
              (dir / "mqtt.json").string() + " is not usable: cannot be read (Is a directory)\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "mqtt.json"));
}

TEST(ConfigFileTest, ReadConfigFillsDefaults) {
    test::TempDir dir;
    test::writeBytes(dir / "mqtt.json",
                     "{ \"mqtt\" : [ { \"port\" : 1884 } ], \"log\" : { \"level\" : \"DEBUG\" } }");
    const auto config = ConfigFile::readConfig(dir.path());
    ASSERT_TRUE(config);
    // Only the port differs from the default entry, so fields the file omits must come from there.
    MqttConfig::Fields expected = (*InitConfig::defaultConfig().mqtt())[0].fields();
    expected.port = 1884;
    EXPECT_EQ(*config->mqtt(), std::vector<MqttConfig>{MqttConfig(expected)});
    EXPECT_EQ(config->log(), LogConfig({.level = "DEBUG", .persisted = false}));
    EXPECT_EQ(config->system(), InitConfig::defaultConfig().system());
}

TEST(ConfigFileTest, GenerateJsonNeverReplacesAFile) {
    test::TempDir dir;
    test::writeBytes(dir / "mqtt.json", "mine");
    EXPECT_FALSE(ConfigFile::generateJson(dir.path(), InitConfig::defaultConfig()));
    EXPECT_EQ(test::readBytes(dir / "mqtt.json"), "mine");
    EXPECT_EQ(entries(dir.path()), 1u);

    // A leftover temporary of an earlier process is neither reused nor harmful.
    std::filesystem::remove(dir / "mqtt.json");
    // Carries this process's own id, as if the system had handed an old id out again; for id 4711
    // the name is .mqtt.json.4711.0.tmp.
    const std::string stale = ".mqtt.json." + std::to_string(::getpid()) + ".0.tmp";
    test::writeBytes(dir / stale, "stale");
    EXPECT_TRUE(ConfigFile::generateJson(dir.path(), InitConfig::defaultConfig()));
    EXPECT_EQ(test::readBytes(dir / "mqtt.json"), goldenDefault());
    EXPECT_EQ(test::readBytes(dir / stale), "stale");

    // A missing directory is reported as false.
    EXPECT_FALSE(ConfigFile::generateJson(dir / "absent", InitConfig::defaultConfig()));
}

}  // namespace
}  // namespace halvik::config
