#pragma once
// The small words and numbers of KvPeer's lines, in one place so that every line counts and
// rounds alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::kvpeer {

// "1 task", "2 tasks".
std::string plural(std::size_t count, std::string_view word);

// `seconds` as a plain decimal with `decimals` places, rounded to the nearest (never in
// exponent form): the console shows tenths, the report files thousandths.
std::string secondsText(double seconds, int decimals);

// `text` padded with blanks to `width` display columns (on the right, or on the left for
// padLeft); a wider text stays as it is. The width is measured by displayWidth.
std::string padRight(const std::string& text, std::size_t width);
std::string padLeft(const std::string& text, std::size_t width);

// The columns a terminal gives `text` (UTF-8), by the table of format/CharWidths.h: none for
// combining marks and format characters, two for East Asian wide characters and the emoji shown
// as pictures, one for every other character; bytes that are not UTF-8 count one each.
std::size_t displayWidth(std::string_view text);

// The longest start of `text` (UTF-8) that takes at most `width` columns, never cut inside a
// character.
std::string fitWidth(std::string_view text, std::size_t width);

}  // namespace kv::kvpeer
