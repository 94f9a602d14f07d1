#include "tools/kvpeer/format/TextFormat.h"

#include <cstdio>
#include <utility>

#include "tools/kvpeer/format/SafeText.h"

namespace kv::kvpeer {

namespace {

// The code point at the start of `text` and its length in bytes; an ill-formed part counts as
// one character (U+FFFD, as a terminal shows it).
std::pair<char32_t, std::size_t> next(std::string_view text) {
    const Utf8Sequence s = decodeUtf8(text);
    return {s.valid ? s.code : U'\uFFFD', s.length};
}

std::size_t columnsOf(char32_t c) {
    // Combining marks take no column of their own.
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
        (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B ||
        c == 0x200D) {
        return 0;
    }
    // The wide East Asian ranges and the emoji blocks.
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
        (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
        (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD)) {
        return 2;
    }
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
