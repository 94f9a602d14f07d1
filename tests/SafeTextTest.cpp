// Making the profile's texts safe for report files and terminals: what is replaced, what is
// escaped, and that well-formed text passes unchanged.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/format/JsonObject.h"
#include "tools/kvpeer/format/SafeText.h"

namespace kv::test {
namespace {

using kvpeer::Markup;
using kvpeer::markupEscaped;
using kvpeer::terminalSafe;
using kvpeer::validUtf8;
using kvpeer::xmlSafe;

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
    std::string in;
    std::string out;
};

TEST(SafeText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},  // U+FFFF is UTF-8, if not XML
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"\x80", kFffd},                          // a lone continuation byte
        {"\xC3", kFffd},                          // cut short at the end
        {"\xC3(", kFffd + "("},                   // cut short by an ASCII byte
        {"\xE2\x82(", kFffd + "("},               // one replacement for the maximal part
        {"\xC0\x80", kFffd + kFffd},              // overlong NUL
        {"\xE0\x80\xAF", kFffd + kFffd + kFffd},  // overlong '/'
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // a surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
        {"\xF5\x80", kFffd + kFffd},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(SafeText, CharactersXmlForbidsBecomeReplacementCharacters) {
    const std::vector<Case> cases = {
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"\x01", kFffd},
        {"esc\x1b[2J", "esc" + kFffd + "[2J"},
        {std::string("\0", 1), kFffd},
        {"\x7F", "\x7F"},                             // DEL is allowed in XML 1.0
        {"\xC2\x9B", "\xC2\x9B"},                     // and so are the C1 controls
        {"\xEF\xBF\xBE\xEF\xBF\xBF", kFffd + kFffd},  // U+FFFE, U+FFFF
        {"\xEF\xBF\xBD", kFffd},
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"<&>\"'", "<&>\"'"},  // escaping markup is the writer's job
    };
    for (const Case& c : cases) EXPECT_EQ(xmlSafe(c.in), c.out) << c.in;
}

TEST(SafeText, ControlCharactersAreShownNotObeyedOnATerminal) {
    const std::vector<Case> cases = {
        {"Build it \xC3\xA9", "Build it \xC3\xA9"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
        {std::string("\0", 1), "\\x00"},
        {"\x7F", "\\x7f"},
        {"\xC2\x9B"
         "2J",
         "\\u009b2J"},             // CSI as a C1 control
        {"\xC2\xA0", "\xC2\xA0"},  // U+00A0 is no control
        {"\x9B"
         "2J",
         "\\x9b2J"},  // a raw byte that an 8-bit terminal would obey
        {"\xE2\x82(", "\\xe2\\x82("},
    };
    for (const Case& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << c.in;
}

// Each place's markup: what a reader there would take for markup or normalise comes as a
// reference, everything else as it was.
TEST(SafeText, MarkupIsEscapedAsEachPlaceReadsIt) {
    struct MarkupCase {
        Markup markup;
        std::string out;
    };
    const std::string in = "a&b<c>d\"e'f\tg\nh\ri\xC3\xA9";
    const std::vector<MarkupCase> cases = {
        {Markup::xmlText, "a&amp;b&lt;c&gt;d\"e'f\tg\nh&#13;i\xC3\xA9"},
        {Markup::xmlAttribute, "a&amp;b&lt;c&gt;d&quot;e&apos;f&#9;g&#10;h&#13;i\xC3\xA9"},
        {Markup::html, "a&amp;b&lt;c&gt;d&quot;e&#39;f\tg\nh\ri\xC3\xA9"},
    };
    for (const MarkupCase& c : cases) {
        EXPECT_EQ(markupEscaped(in, c.markup), c.out) << static_cast<int>(c.markup);
    }
}

struct EscapeCase {
    const char* name;
    char32_t code;
    const char* shown;  // nullptr: shown as it is
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class TerminalEscape : public ::testing::TestWithParam<EscapeCase> {};

// The bidirectional embeddings, overrides and isolates would reorder the rest of a line on a
// terminal that obeys them; their neighbours are plain characters.
TEST_P(TerminalEscape, BidirectionalControlsAreShownNotObeyed) {
    const std::string character = kv::test::utf8Of(GetParam().code);
    const std::string shown = GetParam().shown ? GetParam().shown : character;
    EXPECT_EQ(terminalSafe("id" + character + "tail"), "id" + shown + "tail");
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalEscape,
    ::testing::Values(EscapeCase{"lre", 0x202A, "\\u202a"}, EscapeCase{"rle", 0x202B, "\\u202b"},
                      EscapeCase{"pdf", 0x202C, "\\u202c"}, EscapeCase{"lro", 0x202D, "\\u202d"},
                      EscapeCase{"rlo", 0x202E, "\\u202e"}, EscapeCase{"lri", 0x2066, "\\u2066"},
                      EscapeCase{"rli", 0x2067, "\\u2067"}, EscapeCase{"fsi", 0x2068, "\\u2068"},
                      EscapeCase{"pdi", 0x2069, "\\u2069"},
                      EscapeCase{"paragraph_separator", 0x2029, nullptr},
                      EscapeCase{"narrow_no_break_space", 0x202F, nullptr},
                      EscapeCase{"invisible_plus", 0x2064, nullptr},
                      EscapeCase{"inhibit_swapping", 0x206A, nullptr}),
    CaseName());

// The report files' JSON: fields in the order given, numbers in the form given, and every text
// valid UTF-8, so that the object parses whatever the profile held.
TEST(JsonObject, KeepsOrderAndFormAndAlwaysParses) {
    kvpeer::JsonObject inner;
    inner.number("n", -3);
    kvpeer::JsonObject object;
    object.text("id", "a\"b\xFF")
        .number("position", 12)
        .seconds("seconds", 1e-7)
        .flag("lastTask", false)
        .object("args", inner)
        .raw("list", "[1,2]");
    const std::string text = object.done();
    EXPECT_EQ(text, "{\"id\":\"a\\\"b" + kFffd +
                        "\",\"position\":12,\"seconds\":0.000,\"lastTask\":false,"
                        "\"args\":{\"n\":-3},\"list\":[1,2]}");
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    EXPECT_EQ(parsed.at("args").at("n").as_int64(), -3);
    EXPECT_EQ(kvpeer::JsonObject().done(), "{}");
}

}  // namespace
}  // namespace kv::test
