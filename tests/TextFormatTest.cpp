// KvPeer's lines measured as a terminal shows them: display columns, not bytes, after escaping.

#include <gtest/gtest.h>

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
        EXPECT_EQ(padRight(c.text, 6).size() - c.text.size(), c.width < 6 ? 6 - c.width : 0);
    }
    // Cut by columns, never inside a character.
    EXPECT_EQ(fitWidth("\xE6\x97\xA5\xE6\x9C\xAC", 3), "\xE6\x97\xA5");
    EXPECT_EQ(fitWidth("caf\xC3\xA9s", 4), "caf\xC3\xA9");
    EXPECT_EQ(secondsText(0.05, 1), "0.1");
    EXPECT_EQ(secondsText(1.2345, 3), "1.234");
    EXPECT_EQ(plural(1, "task") + " " + plural(2, "task"), "1 task 2 tasks");
}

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
    model.report("last", 0, false, 0.5);
    for (std::size_t width = 1; width <= 120; ++width) {
        SCOPED_TRACE(width);
        const std::string line = statusLine(model, 12.34, width);
        EXPECT_LE(displayWidth(line), width > 1 ? width - 1 : 0) << line;
        EXPECT_EQ(validUtf8(line), line) << "cut inside a character";
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    const std::string wide = statusLine(model, 12.34, 200);
    EXPECT_EQ(wide.rfind("running: 1 of 5 reported, 0 failed, 12.3 s; still running: ", 0), 0u)
        << wide;
    EXPECT_TRUE(contains(wide, "esc\\x1b[2J-id")) << wide;
}

}  // namespace
}  // namespace kv::test
