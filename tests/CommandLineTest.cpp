// Composing and splitting command lines by the Windows rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CommandLine.h"

namespace kv::test {
namespace {

using Args = std::vector<std::string>;

// Both quoting tables use this row, but the expected text belongs to one function: `C:\out\` gains
// quotes and a second closing backslash in the first table and stays as it is in the second.
struct QuoteCase {
    std::string arg;
    std::string quoted;
};

// A run of backslashes doubles only where a quote follows, be it one in the argument or the
// closing one. So `a\"b` gets three backslashes, two for the original and one to escape the quote,
// while those inside `C:\out` stay single.
TEST(CommandLine, QuoteArgumentDoublesBackslashesOnlyBeforeAQuote) {
    const std::vector<QuoteCase> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"two words", R"("two words")"},
        {R"(Build "a")", R"("Build \"a\"")"},
        {R"(C:\out)", R"("C:\out")"},
        {R"(C:\out\)", R"("C:\out\\")"},
        {R"(\\server\share\\)", R"("\\server\share\\\\")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(")", R"("\"")"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed argument tells which
    // row failed.
    for (const QuoteCase& c : cases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
}

// Quotes are needed for a blank, a tab, a quote or an empty argument, which would otherwise vanish
// from the line. A trailing backslash alone needs none, since no closing quote follows it.
TEST(CommandLine, QuoteArgumentIfNeededLeavesPlainArgumentsAlone) {
    const std::vector<QuoteCase> cases = {
        {"", R"("")"},
        {"plain", "plain"},
        {R"(C:\out\)", R"(C:\out\)"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(a"b)", R"("a\"b")"},
    };
    for (const QuoteCase& c : cases) EXPECT_EQ(quoteArgumentIfNeeded(c.arg), c.quoted) << c.arg;
}

struct SplitCase {
    std::string line;
    // The program name comes first; a line that is empty or blank yields no elements at all.
    Args args;
};

// After the program name, backslashes before a quote halve: an even run leaves the quote to open
// or close a group, an odd one makes it literal. So `a\\"b c"` gives `a\b c`, and `a\\\"b` gives
// `a\"b`.
TEST(CommandLine, SplitFollowsTheWindowsRules) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {" \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a\t\tb  ", {"prog", "a", "b"}},
        // The program name: quotes group, backslashes are literal even before a quote.
        {R"("C:\Program Files\cc.exe" -c)", {R"(C:\Program Files\cc.exe)", "-c"}},
        {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
        {R"(a"b c"d e)", {"ab cd", "e"}},
        {R"(my\"prog x)", {R"(my\prog x)"}},
        // The other arguments.
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog "")", {"prog", ""}},
        {R"(prog "" "")", {"prog", "", ""}},
        {R"(prog ")", {"prog", ""}},
        {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
        {R"(prog a""b)", {"prog", "ab"}},
        {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},
        {R"(prog a\"b)", {"prog", R"(a"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
        {R"(prog "a\"b")", {"prog", R"(a"b)"}},
        {R"(prog "C:\out\\")", {"prog", R"(C:\out\)"}},
        {"prog \"tab\tinside\"", {"prog", "tab\tinside"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

// Checks the two quoting functions against the splitter, so a change to either side's rules alone
// shows up here.
TEST(CommandLine, AQuotedArgumentSplitsBackUnchanged) {
    const Args samples = {
        "",
        "plain",
        "two words",
        "tab\tand blank",
        R"(Build "a")",
        R"(C:\out)",
        R"(C:\out\)",
        R"(C:\out\\)",
        R"(\\server\x)",
        R"(a\"b)",
        R"(a\\"b)",
        R"(")",
        R"("")",
        R"(\)",
        R"(\\\)",
        R"(" \ ")",
        R"(end quote")",
        R"(mixed \"\\" x)",
    };
    for (const std::string& arg : samples) {
        // The leading `prog` matters: as the first word, the argument would be split by the
        // program name's rules, where backslashes never escape.
        EXPECT_EQ(splitCommandLine("prog " + quoteArgument(arg)), (Args{"prog", arg})) << arg;
        // The trailing `next` shows that the argument ends where it should and does not swallow
        // what follows.
        EXPECT_EQ(splitCommandLine("prog " + quoteArgumentIfNeeded(arg) + " next"),
                  (Args{"prog", arg, "next"}))
            << arg;
    }
}

}  // namespace
}  // namespace kv::test
