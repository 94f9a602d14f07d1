#include "tools/kvpeer/format/TextFormat.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/kvpeer/format/CharWidths.h"
#include "tools/kvpeer/format/SafeText.h"

namespace kv::kvpeer {

namespace {

// The code point at the start of `text` and its length in bytes; an ill-formed part counts as
// one character (U+FFFD, as a terminal shows it).
std::pair<char32_t, std::size_t> next(std::string_view text) {
    const Utf8Sequence s = decodeUtf8(text);
    return {s.valid ? s.code : U'\uFFFD', s.length};
}

template <std::size_t N>
bool within(const charwidths::CharRange (&table)[N], char32_t c) {
    const auto* after = std::upper_bound(
        table, table + N, c,
        [](char32_t code, const charwidths::CharRange& range) { return code < range.first; });
    return after != table && c <= (after - 1)->last;
}

// The table compiled in, not the C library's wcwidth: that one follows the user's locale, and
// KvPeer's columns must not.
std::size_t columnsOf(char32_t c) {
    if (within(charwidths::kZeroWidth, c)) return 0;
    if (within(charwidths::kWide, c)) return 2;
    return 1;
}

}  // namespace

std::string plural(std::size_t count, std::string_view word) {
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string secondsText(double seconds, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
}

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    while (!text.empty()) {
        const auto [code, length] = next(text);
        width += columnsOf(code);
        text.remove_prefix(length);
    }
    return width;
}

std::string fitWidth(std::string_view text, std::size_t width) {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [code, length] = next(text.substr(at));
        const std::size_t columns = columnsOf(code);
        if (used + columns > width) break;
        used += columns;
        at += length;
    }
    return std::string(text.substr(0, at));
}

std::string padRight(const std::string& text, std::size_t width) {
    const std::size_t has = displayWidth(text);
    return has >= width ? text : text + std::string(width - has, ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    const std::size_t has = displayWidth(text);
    return has >= width ? text : std::string(width - has, ' ') + text;
}

}  // namespace kv::kvpeer
