// Which ids cannot be file names on Windows, so that KvPeer warns before their output is lost.

#include <gtest/gtest.h>

#include <string>

#include "tools/kvpeer/system/FileRules.h"

namespace kv::test {
namespace {

TEST(FileNameRules, NamesWindowsCannotHoldAreSaidWhy) {
    struct Case {
        std::string name;
        const char* problem;  // nullptr: a name Windows holds
    };
    const Case cases[] = {
        {"build.out.txt", nullptr},
        {"caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt", nullptr},
        {"CONSOLE.txt", nullptr},
        {"COM0.txt", nullptr},
        {"a*b.txt", "it holds the character '*'"},
        {"what?.txt", "it holds the character '?'"},
        {"a<b", "it holds the character '<'"},
        {"a|b", "it holds the character '|'"},
        {"say\"hi\"", "it holds the character '\"'"},
        {"c:d", "it holds the character ':'"},
        {"a\\b", "it holds the character '\\'"},
        {"a/b", "it holds the character '/'"},
        {"tab\there", "it holds a control character"},
        {"CON", "it is a reserved device name"},
        {"con.txt", "it is a reserved device name"},
        {"Nul.out.txt", "it is a reserved device name"},
        {"COM1.log", "it is a reserved device name"},
        {"lpt9", "it is a reserved device name"},
        {"trailing.", "it ends with a dot or a blank, which Windows drops"},
        {"trailing ", "it ends with a dot or a blank, which Windows drops"},
        {std::string(255, 'a'), nullptr},
        {std::string(256, 'a'), "it is 256 UTF-16 units long, more than 255"},
        // Four bytes of UTF-8, two UTF-16 units each: 128 emoji are 256 units.
        {[] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         "it is 256 UTF-16 units long, more than 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = kvpeer::fileNameProblem(c.name);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, c.problem);
        }
    }
}

}  // namespace
}  // namespace kv::test
