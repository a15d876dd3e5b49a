// UTF-8 checks at the edges of each sequence length.

#include "halvik/codec/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace halvik::codec {
namespace {

// Accepted texts sit at the first and last code point of a length, and rejected ones lie just past
// such an edge. For instance E0 A0 80 is U+0800, the lowest value that needs three bytes, while E0
// 9F BF would carry U+07FF, which fits in two, so it counts as overlong.
TEST(Utf8, EdgesOfEachSequenceLength) {
    struct Case {
        const char* name;
        std::string text;
        Utf8Check expected;
    };
    using C = Utf8Check;
    // Texts holding a zero byte are built with an explicit length, because a plain literal would
    // stop at that byte and drop it. An ill-formed byte ahead of a NUL is reported as IllFormed,
    // not NullCharacter.
    const std::vector<Case> cases = {
        {"empty", "", C::Ok},
        {"U+0001", "\x01", C::Ok},
        {"U+007F", "\x7F", C::Ok},
        {"U+0080", "\xC2\x80", C::Ok},
        {"U+07FF", "\xDF\xBF", C::Ok},
        {"U+0800", "\xE0\xA0\x80", C::Ok},
        {"U+D7FF", "\xED\x9F\xBF", C::Ok},
        {"U+E000", "\xEE\x80\x80", C::Ok},
        {"U+FFFF", "\xEF\xBF\xBF", C::Ok},
        {"U+10000", "\xF0\x90\x80\x80", C::Ok},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", C::Ok},
        {"U+0000", std::string("a\0b", 3), C::NullCharacter},
        {"U+0000 after an ill-formed byte", std::string("\xFF\0", 2), C::IllFormed},
        {"overlong U+0000", "\xC0\x80", C::IllFormed},
        {"overlong two bytes", "\xC1\xBF", C::IllFormed},
        {"overlong three bytes", "\xE0\x9F\xBF", C::IllFormed},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", C::IllFormed},
        {"surrogate D800", "\xED\xA0\x80", C::IllFormed},
        {"surrogate DFFF", "\xED\xBF\xBF", C::IllFormed},
        {"U+110000", "\xF4\x90\x80\x80", C::IllFormed},
        {"lead byte F5", "\xF5\x80\x80\x80", C::IllFormed},
        {"lone continuation", "\x80", C::IllFormed},
        {"missing continuation", "\xC3\x41", C::IllFormed},
        {"cut three-byte sequence", "\xE2\x82", C::IllFormed},
        {"cut four-byte sequence", "\xF0\x9F\x98", C::IllFormed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkMqttUtf8(c.text), c.expected) << c.name;
}

// Long ASCII runs are scanned a word at a time: faults at every position of one.
TEST(Utf8, FaultsAnywhereInALongAsciiRun) {
    // With eight-byte words, 23 characters make two full words and a tail of seven, so the loop
    // reaches both.
    const std::string run = "abcdefghijklmnopqrstuvw";
    EXPECT_EQ(checkMqttUtf8(run), Utf8Check::Ok);
    for (size_t i = 0; i < run.size(); ++i) {
        std::string withNull = run;
        withNull[i] = '\0';
        EXPECT_EQ(checkMqttUtf8(withNull), Utf8Check::NullCharacter) << i;
        std::string withBad = run;
        withBad[i] = '\x80';
        EXPECT_EQ(checkMqttUtf8(withBad), Utf8Check::IllFormed) << i;
        // The pair is inserted, not written over a letter, so the ASCII behind it resumes at a
        // shifted offset.
        std::string withTwoByte = run.substr(0, i) + "\xC3\xA9" + run.substr(i);
        EXPECT_EQ(checkMqttUtf8(withTwoByte), Utf8Check::Ok) << i;
    }
}

TEST(Utf8, CodePointCount) {
    EXPECT_EQ(codePointCount(""), 0u);
    EXPECT_EQ(codePointCount("abc"), 3u);
    // Sequences of two, three and four bytes: nine bytes, yet three code points.
    EXPECT_EQ(codePointCount("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"), 3u);
}

}  // namespace
}  // namespace halvik::codec
