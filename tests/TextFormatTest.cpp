// KvPeer's lines measured as a terminal shows them: display columns, not bytes, after escaping.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/run/RunModel.h"

namespace kv::test {
namespace {

using namespace kvpeer;

TEST(TextFormat, DisplayWidthCountsColumnsNotBytes) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    // The last text is written as two literals because a hex escape takes every hex digit after
    // it: joined, the "a" would become part of the escape.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"caf\xC3\xA9", 4},               // é: two bytes, one column
        {"e\xCC\x81", 1},                 // e and a combining acute accent
        {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two wide characters
        {"\xF0\x9F\x98\x80!", 3},         // an emoji, two columns
        {"\xFF"
         "a",
         2},  // a byte that is not UTF-8 counts one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(displayWidth(c.text), c.width);
        // The difference in bytes is the padding alone, one byte per missing column. "caf\xC3\xA9"
        // has five bytes but four columns, so it gets two; padding by bytes would give it one and
        // leave the columns ragged.
        EXPECT_EQ(padRight(c.text, 6).size() - c.text.size(), c.width < 6 ? 6 - c.width : 0);
    }
    // Cut by columns, never inside a character.
    EXPECT_EQ(fitWidth("\xE6\x97\xA5\xE6\x9C\xAC", 3), "\xE6\x97\xA5");
    // Four columns hold all of "caf\xC3\xA9", though it takes five bytes, and only the "s" goes.
    EXPECT_EQ(fitWidth("caf\xC3\xA9s", 4), "caf\xC3\xA9");
    // Both values look like ties but are not: the double nearest 0.05 lies just above it and
    // rounds up, while the one nearest 1.2345 lies just below it and rounds down.
    EXPECT_EQ(secondsText(0.05, 1), "0.1");
    EXPECT_EQ(secondsText(1.2345, 3), "1.234");
    EXPECT_EQ(plural(1, "task") + " " + plural(2, "task"), "1 task 2 tasks");
}

struct WidthCase {
    const char* name;
    char32_t code;
    std::size_t columns;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WidthCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class CharacterWidth : public ::testing::TestWithParam<WidthCase> {};

// Each character alone, then between two letters: the columns add up.
TEST_P(CharacterWidth, IsTheColumnsATerminalGivesIt) {
    const std::string character = utf8Of(GetParam().code);
    EXPECT_EQ(displayWidth(character), GetParam().columns);
    // The neighbours must keep their own columns: U+0301 gives 0 + 2 = 2, U+65E5 gives 2 + 2 = 4.
    EXPECT_EQ(displayWidth("a" + character + "b"), GetParam().columns + 2);
    // The limit is just what the character needs, so "z" finds no room. For a character of no
    // width the limit is 0, and it must still be kept: the cut comes before the first character
    // that would exceed the limit, not as soon as the limit is reached.
    EXPECT_EQ(fitWidth(character + "z", GetParam().columns), character);
}

// Many rows are near neighbours that differ: U+1100 takes two columns and U+1161 none, U+FF21 two
// and U+FF71 one. Unassigned code points differ as well: U+2FFFD counts two, U+0378 one.
INSTANTIATE_TEST_SUITE_P(
    Table, CharacterWidth,
    ::testing::Values(
        WidthCase{"ascii_letter", U'A', 1}, WidthCase{"ascii_tilde", U'~', 1},
        WidthCase{"latin_e_acute", 0xE9, 1}, WidthCase{"cyrillic_zhe", 0x0416, 1},
        WidthCase{"combining_acute", 0x0301, 0},
        WidthCase{"combining_devanagari_virama", 0x094D, 0},
        WidthCase{"enclosing_keycap", 0x20E3, 0}, WidthCase{"hangul_medial_vowel", 0x1161, 0},
        WidthCase{"zero_width_space", 0x200B, 0}, WidthCase{"zero_width_joiner", 0x200D, 0},
        WidthCase{"word_joiner", 0x2060, 0}, WidthCase{"byte_order_mark", 0xFEFF, 0},
        WidthCase{"variation_selector_16", 0xFE0F, 0}, WidthCase{"soft_hyphen", 0xAD, 1},
        WidthCase{"hangul_leading", 0x1100, 2}, WidthCase{"cjk_sun", 0x65E5, 2},
        WidthCase{"hiragana_a", 0x3042, 2}, WidthCase{"hangul_syllable", 0xD55C, 2},
        WidthCase{"fullwidth_a", 0xFF21, 2}, WidthCase{"halfwidth_katakana", 0xFF71, 1},
        WidthCase{"cjk_extension_b", 0x20000, 2}, WidthCase{"cjk_plane_2_unassigned", 0x2FFFD, 2},
        WidthCase{"emoji_rocket", 0x1F680, 2}, WidthCase{"emoji_star", 0x2B50, 2},
        WidthCase{"emoji_grinning", 0x1F600, 2}, WidthCase{"emoji_watch", 0x231A, 2},
        WidthCase{"skin_tone_modifier", 0x1F3FB, 2}, WidthCase{"text_style_heart", 0x2764, 1},
        WidthCase{"unassigned_greek", 0x0378, 1}, WidthCase{"private_use", 0xE000, 1}),
    CaseName());

// The status line stays within the terminal, whatever the ids hold: wide characters, controls
// (escaped, and measured escaped).
TEST(TextFormat, TheStatusLineIsNeverWiderThanTheTerminal) {
    ProfileTasks profile;
    profile.readable = true;
    const std::vector<std::string> ids = {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-compile",
                                          "caf\xC3\xA9-docs", "esc\x1b[2J-id", std::string(40, 'x'),
                                          "last"};
    for (const std::string& id : ids) profile.tasks.push_back({id, "", "tool"});
    RunModel model(profile, {});
    // With "last" reported, the four awkward ids are the ones left for the line to name as still
    // running.
    model.report("last", 0, false, 0.5);
    for (std::size_t width = 1; width <= 120; ++width) {
        SCOPED_TRACE(width);
        const std::string line = statusLine(model, 12.34, width);
        // One column stays free: a width of 80 allows 79, and a width of 1 allows none at all.
        EXPECT_LE(displayWidth(line), width > 1 ? width - 1 : 0) << line;
        EXPECT_EQ(validUtf8(line), line) << "cut inside a character";
        // A raw escape byte would let the id's "[2J" clear the terminal's screen.
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    const std::string wide = statusLine(model, 12.34, 200);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. The 12.34 seconds are shown with one decimal.
    EXPECT_EQ(wide.rfind("running: 1 of 5 reported, 0 failed, 12.3 s; still running: ", 0), 0u)
        << wide;
    EXPECT_TRUE(contains(wide, "esc\\x1b[2J-id")) << wide;
}

}  // namespace
}  // namespace kv::test
