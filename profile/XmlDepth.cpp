#include "profile/XmlDepth.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kv {

namespace {

// Position just past the first occurrence of `end` at or after `from`, or the end of `xml`.
std::size_t skipPast(std::string_view xml, std::size_t from, std::string_view end) {
    const std::size_t at = xml.find(end, from);
    return at == std::string_view::npos ? xml.size() : at + end.size();
}

// Past the '>' that closes a tag starting at `from`, with quoted values skipped. Sets
// `selfClosing` when the tag ends in "/>".
std::size_t skipTag(std::string_view xml, std::size_t from, bool& selfClosing) {
    selfClosing = false;
    for (std::size_t i = from; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = xml.find(c, i + 1);
            if (close == std::string_view::npos) return xml.size();
            i = close;
        } else if (c == '>') {
            selfClosing = i > from && xml[i - 1] == '/';
            return i + 1;
        }
    }
    return xml.size();
}

// Past a declaration such as <!DOCTYPE ...>, whose internal subset may hold brackets and tags.
std::size_t skipDeclaration(std::string_view xml, std::size_t from) {
    int brackets = 0;
    for (std::size_t i = from; i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '"' || c == '\'') {
            const std::size_t close = xml.find(c, i + 1);
            if (close == std::string_view::npos) return xml.size();
            i = close;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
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
        const std::string_view rest = xml.substr(open);
        if (rest.substr(0, 4) == "<!--") {
            i = skipPast(xml, open + 4, "-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            i = skipPast(xml, open + 9, "]]>");
        } else if (rest.substr(0, 2) == "<?") {
            i = skipPast(xml, open + 2, "?>");
        } else if (rest.substr(0, 2) == "<!") {
            i = skipDeclaration(xml, open + 2);
        } else if (rest.substr(0, 2) == "</") {
            if (depth > 0) --depth;
            i = skipPast(xml, open + 2, ">");
        } else {
            bool selfClosing = false;
            i = skipTag(xml, open + 1, selfClosing);
            if (!selfClosing) {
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
