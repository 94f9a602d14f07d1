// KvPeer's display widths beside the C library's wcwidth under C.UTF-8: the table compiled in
// is KvPeer's own so that the user's locale cannot change a column, but it should agree with
// what the system's own table gives for the characters both have long known.

#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/format/TextFormat.h"

namespace kv::test {
namespace {

// Makes C.UTF-8 the locale of this thread alone while it lives.
class ThreadLocale {
  public:
    explicit ThreadLocale(const char* name)
        : own(::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
        if (own != static_cast<locale_t>(nullptr)) before = ::uselocale(own);
    }
    ~ThreadLocale() {
        if (own == static_cast<locale_t>(nullptr)) return;
        ::uselocale(before);
        ::freelocale(own);
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;
    bool valid() const { return own != static_cast<locale_t>(nullptr); }

  private:
    locale_t own;
    locale_t before = static_cast<locale_t>(nullptr);
};

TEST(CharWidths, AgreeWithTheCLibrarysWcwidthUnderCUtf8) {
    const ThreadLocale locale("C.UTF-8");
    if (!locale.valid()) GTEST_SKIP() << "no C.UTF-8 locale here";
    struct Block {
        char32_t first;
        char32_t last;
    };
    // Blocks whose widths every table has agreed on for years: Latin, combining marks, Greek,
    // Cyrillic, Hebrew, Devanagari, Hangul jamo, the CJK symbols, kana, CJK ideographs, Hangul
    // syllables, the fullwidth forms, the emoticons and transport pictographs, CJK extension B.
    const Block blocks[] = {
        {0x00A0, 0x024F},   {0x0300, 0x036F},   {0x0370, 0x03FF},  {0x0400, 0x04FF},
        {0x0590, 0x05FF},   {0x0900, 0x097F},   {0x1100, 0x11FF},  {0x2000, 0x206F},
        {0x2600, 0x27BF},   {0x2B00, 0x2BFF},   {0x3000, 0x30FF},  {0x4E00, 0x9FFF},
        {0xAC00, 0xD7A3},   {0xFE00, 0xFE0F},   {0xFF00, 0xFFEF},  {0x1F300, 0x1F5FF},
        {0x1F600, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x20000, 0x2A6DF}};
    std::size_t compared = 0;
    std::vector<std::string> differing;
    for (const Block& block : blocks) {
        for (char32_t code = block.first; code <= block.last; ++code) {
            const int theirs = ::wcwidth(static_cast<wchar_t>(code));
            // Unassigned here or there, or a control: no width to compare.
            if (theirs < 0) continue;
            ++compared;
            if (kvpeer::displayWidth(utf8Of(code)) != static_cast<std::size_t>(theirs)) {
                differing.push_back(std::to_string(static_cast<unsigned long>(code)));
            }
        }
    }
    EXPECT_GT(compared, 50000u);
    EXPECT_EQ(differing, std::vector<std::string>{});
}

}  // namespace
}  // namespace kv::test
