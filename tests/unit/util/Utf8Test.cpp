/*
 * Walks byte strings through the UTF-8 decoder one step at a time and compares code point,
 * consumed length and validity with a table. The same rows then check the whole-string validator,
 * whose expected answer is derived from the steps. Separate tests cover replacement of ill-formed
 * input and hex output in both letter cases.
 */
#include "halvik/util/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvik/util/Hex.h"

namespace halvik {
namespace {

struct Step {
    char32_t codePoint;
    size_t length;
    // Needed beside the code point because U+FFFD can also be decoded from valid bytes, so the
    // value alone does not show an error.
    bool wellFormed;
};

struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
};

// An ill-formed step covers the longest prefix that could still begin a valid sequence, or one
// byte if there is none. F0 9F 98 is cut short but plausible, giving one step of 3; ED A0 80 fails
// at A0, so each byte is its own step of 1.
TEST(Utf8, DecodesAndReportsMaximalSubparts) {
    const std::vector<Case> cases = {
        {"ascii", "a", {{U'a', 1, true}}},
        {"two bytes", "\xC3\xA9", {{U'\u00E9', 2, true}}},
        {"three bytes", "\xE2\x82\xAC", {{U'\u20AC', 3, true}}},
        {"four bytes", "\xF0\x9F\x98\x80", {{U'\U0001F600', 4, true}}},
        {"lone continuation", "\x80", {{U'\uFFFD', 1, false}}},
        {"overlong two bytes", "\xC0\xAF", {{U'\uFFFD', 1, false}, {U'\uFFFD', 1, false}}},
        {"overlong three bytes",
         "\xE0\x80\xAF",
         {{U'\uFFFD', 1, false}, {U'\uFFFD', 1, false}, {U'\uFFFD', 1, false}}},
        {"surrogate",
         "\xED\xA0\x80",
         {{U'\uFFFD', 1, false}, {U'\uFFFD', 1, false}, {U'\uFFFD', 1, false}}},
        {"above U+10FFFF",
         "\xF4\x90\x80\x80",
         {{U'\uFFFD', 1, false},
          {U'\uFFFD', 1, false},
          {U'\uFFFD', 1, false},
          {U'\uFFFD', 1, false}}},
        {"truncated four bytes", "\xF0\x9F\x98", {{U'\uFFFD', 3, false}}},
        {"truncated then ascii", "\xE2\x82z", {{U'\uFFFD', 2, false}, {U'z', 1, true}}},
        {"invalid lead", "\xFF", {{U'\uFFFD', 1, false}}},
    };
    for (const Case& c : cases) {
        std::vector<Step> got;
        // Advances by the reported length, so the decoder must return at least 1 even for bad
        // bytes or this loop would not end.
        for (size_t i = 0; i < c.bytes.size();) {
            Utf8Step s = decodeUtf8(c.bytes, i);
            got.push_back({s.codePoint, s.length, s.wellFormed});
            i += s.length;
        }
        // Fatal on mismatch, because the loop below indexes both vectors with the same k.
        ASSERT_EQ(got.size(), c.steps.size()) << c.name;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].codePoint, c.steps[k].codePoint) << c.name << " step " << k;
            EXPECT_EQ(got[k].length, c.steps[k].length) << c.name << " step " << k;
            EXPECT_EQ(got[k].wellFormed, c.steps[k].wellFormed) << c.name << " step " << k;
        }
        bool allGood = true;
        for (const Step& s : c.steps)
            allGood = allGood && s.wellFormed;
        EXPECT_EQ(isWellFormedUtf8(c.bytes), allGood) << c.name;
    }
}

TEST(Utf8, ReplacesEachIllFormedSequenceOnce) {
    // F0 9F 98 collapses into one replacement, C0 and AF get one each, and the valid three-byte
    // sequence at the end passes through unchanged.
    const std::string in = "a\xF0\x9F\x98z\xC0\xAF\xE2\x82\xAC";
    const std::string out =
        replaceIllFormedUtf8(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    EXPECT_EQ(out, "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
}

TEST(Hex, BothCases) {
    const std::vector<uint8_t> bytes = {0x00, 0x9f, 0xAB};
    std::string lower, upper;
    // Called without a case argument to pin lowercase as the default; the 0x00 byte shows that
    // leading zeros are kept.
    appendHex(lower, bytes);
    appendHex(upper, bytes, HexCase::Upper);
    EXPECT_EQ(lower, "009fab");
    EXPECT_EQ(upper, "009FAB");
}

}  // namespace
}  // namespace halvik
