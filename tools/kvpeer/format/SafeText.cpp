#include "tools/kvpeer/format/SafeText.h"

#include <cstdint>
#include <cstdio>

namespace kv::kvpeer {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Sequence decodeUtf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, lead, true};
    std::size_t length = 0;
    char32_t code = 0;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, 0, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return {i, 0, false};
        const unsigned char next = byte(i);
        const unsigned char from = i == 1 ? low : 0x80;
        const unsigned char to = i == 1 ? high : 0xBF;
        if (next < from || next > to) return {i, 0, false};
        code = (code << 6) | (next & 0x3Fu);
    }
    return {length, code, true};
}

namespace {

bool xmlAllows(char32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

// `text` with every ill-formed UTF-8 part, and every character that `keep` refuses, as U+FFFD.
template <class Keep>
std::string keepOrReplace(std::string_view text, Keep keep) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence s = decodeUtf8(text.substr(i));
        if (s.valid && keep(s.code)) {
            result.append(text.substr(i, s.length));
        } else {
            result.append(kReplacement);
        }
        i += s.length;
    }
    return result;
}

// The embeddings, overrides and isolates of the bidirectional algorithm: a terminal that obeys
// them shows the rest of a line in another order than its bytes.
bool bidiControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escaped(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string validUtf8(std::string_view text) {
    return keepOrReplace(text, [](char32_t) { return true; });
}

std::string xmlSafe(std::string_view text) { return keepOrReplace(text, xmlAllows); }

std::string terminalSafe(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence s = decodeUtf8(text.substr(i));
        if (!s.valid) {
            for (std::size_t k = 0; k < s.length; ++k) {
                result += escaped("\\x%02x", static_cast<unsigned char>(text[i + k]));
            }
        } else if (s.code < 0x20 || s.code == 0x7F) {
            result += escaped("\\x%02x", static_cast<unsigned>(s.code));
        } else if ((s.code >= 0x80 && s.code <= 0x9F) || bidiControl(s.code)) {
            result += escaped("\\u%04x", static_cast<unsigned>(s.code));
        } else {
            result.append(text.substr(i, s.length));
        }
        i += s.length;
    }
    return result;
}

std::string markupEscaped(std::string_view text, Markup markup) {
    const bool xml = markup != Markup::html;
    const bool attribute = markup == Markup::xmlAttribute;
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += xml && !attribute ? "\"" : "&quot;";
                break;
            case '\'':
                escaped += !xml ? "&#39;" : attribute ? "&apos;" : "'";
                break;
            case '\t':
                escaped += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                escaped += attribute ? "&#10;" : "\n";
                break;
            case '\r':
                escaped += xml ? "&#13;" : "\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace kv::kvpeer
