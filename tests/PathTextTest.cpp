// Which profile texts count as UTF-8: on Windows they then reach the file system and command
// lines as UTF-8, and everything else in the ANSI code page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PathText.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool utf8;
};

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, IsToldApart) { EXPECT_EQ(platform::isUtf8(GetParam().text), GetParam().utf8); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Text,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "unit-all --fast", true},
                      Utf8Case{"two_bytes", "caf\xC3\xA9", true},
                      Utf8Case{"three_bytes", "\xE6\x97\xA5\xE6\x9C\xAC", true},
                      Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", true},
                      Utf8Case{"highest", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"ansi_e_acute", "caf\xE9", false},
                      Utf8Case{"overlong_two", "\xC0\xAF", false},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"above_10FFFF", "\xF4\x90\x80\x80", false},
                      Utf8Case{"cut_short", "\xE6\x97", false},
                      Utf8Case{"lone_continuation", "a\x80z", false},
                      Utf8Case{"lead_then_ascii", "\xC3z", false}),
    CaseName());

}  // namespace
}  // namespace kv::test
