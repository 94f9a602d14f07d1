#include "profile/XmlDepth.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kv {

namespace {

constexpr std::string_view kComment = "<!--";
constexpr std::string_view kCdata = "<![CDATA[";
constexpr std::string_view kDoctype = "<!DOCTYPE";

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past the first occurrence of `end` at or after `from`, or the end of `xml`.
std::size_t skipPast(std::string_view xml, std::size_t from, std::string_view end) {
    const std::size_t at = xml.find(end, from);
    return at == std::string_view::npos ? xml.size() : at + end.size();
}

// Past the '>' that closes a start tag beginning at `from`; quoted attribute values may hold
// '>' and '/'. Sets `empty` when the tag ends in "/>".
std::size_t skipStartTag(std::string_view xml, std::size_t from, bool& empty) {
    empty = false;
    for (std::size_t i = from; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = xml.find(c, i + 1);
            if (close == std::string_view::npos) return xml.size();
            i = close;
        } else if (c == '>') {
            empty = xml[i - 1] == '/';
            return i + 1;
        }
    }
    return xml.size();
}

// Past a document type declaration: it ends at the first '>' outside its bracketed internal
// subset, whatever quotes it holds.
std::size_t skipDoctype(std::string_view xml, std::size_t from) {
    int brackets = 0;
    for (std::size_t i = from; i < xml.size(); ++i) {
        if (xml[i] == '[') {
            ++brackets;
        } else if (xml[i] == ']') {
            --brackets;
        } else if (xml[i] == '>' && brackets <= 0) {
            return i + 1;
        }
    }
    return xml.size();
}

}  // namespace

std::size_t xmlNestingDepth(std::string_view xml, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while (i < xml.size()) {
        const std::size_t open = xml.find('<', i);
        if (open == std::string_view::npos) break;
        const char next = open + 1 < xml.size() ? xml[open + 1] : '\0';
        if (startsWith(xml, open, kComment)) {
            i = skipPast(xml, open + kComment.size(), "-->");
        } else if (startsWith(xml, open, kCdata)) {
            i = skipPast(xml, open + kCdata.size(), "]]>");
        } else if (startsWith(xml, open, kDoctype) && open + kDoctype.size() < xml.size() &&
                   isBlank(xml[open + kDoctype.size()])) {
            i = skipDoctype(xml, open + kDoctype.size());
        } else if (next == '!') {
            // Any other declaration ends at its first '>', as the reader skips it.
            i = skipPast(xml, open + 2, ">");
        } else if (next == '?') {
            i = skipPast(xml, open + 2, "?>");
        } else if (next == '/') {
            if (depth > 0) --depth;
            i = skipPast(xml, open + 2, ">");
        } else {
            bool empty = false;
            i = skipStartTag(xml, open + 1, empty);
            if (!empty) {
                ++depth;
                if (depth > deepest) deepest = depth;
                if (deepest > limit) return deepest;
            }
        }
    }
    return deepest;
}

void checkProfileDepth(const std::string& fileName) {
    std::string xml;
    try {
        std::ifstream file(fileName, std::ios::binary);
        if (!file) return;
        xml.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return;  // unreadable: the XML reader reports it in its own words
    }
    if (xmlNestingDepth(xml, kMaxProfileDepth) > kMaxProfileDepth) {
        throw std::runtime_error("Profile nested too deeply: " + fileName);
    }
}

}  // namespace kv
