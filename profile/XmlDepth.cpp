#include "profile/XmlDepth.h"

#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <ios>
#include <istream>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace kv {

namespace {

// The reader's character classes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameChar(char c) { return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?'; }

bool isAttributeNameChar(char c) { return isNameChar(c) && c != '<' && c != '=' && c != '!'; }

// The reader's digit table serves decimal and hexadecimal references alike.
unsigned char digitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0xFF;
}

struct ReaderError {
    std::size_t at;
};

// One pass over the text that follows the reader's recursive descent with a level counter in
// place of the call stack. Element names are not compared (the reader does not validate
// closing tags), so the count is all the state the nesting needs.
class NestingWalk {
  public:
    NestingWalk(std::string_view xml, std::size_t maxDepth) : text(xml), limit(maxDepth) {
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos) text = text.substr(0, nul);
    }

    XmlNesting walk() {
        XmlNesting result;
        try {
            result.wellFormed = document();
            result.errorAt = result.wellFormed ? text.size() : pos;
        } catch (const ReaderError& e) {
            result.errorAt = e.at;
        }
        result.depth = deepest;
        return result;
    }

  private:
    char at(std::size_t i) const { return i < text.size() ? text[i] : '\0'; }
    [[noreturn]] static void fail(std::size_t where) { throw ReaderError{where}; }

    void skipSpace() {
        while (isSpace(at(pos))) ++pos;
    }

    // Past the first `end` from pos on; the text's end is the reader's "unexpected end of data".
    void skipPast(std::string_view end) {
        while (text.compare(std::min(pos, text.size()), end.size(), end) != 0) {
            if (at(pos) == '\0') fail(pos);
            ++pos;
        }
        pos += end.size();
    }

    // Returns false when the walk stopped because the limit was exceeded.
    bool enter(std::size_t level) {
        if (level > deepest) deepest = level;
        return deepest <= limit;
    }

    bool document() {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
        while (true) {
            if (depth == 0) {
                skipSpace();
                if (at(pos) == '\0') return true;
                if (at(pos) != '<') fail(pos);  // "expected <"
                ++pos;
                if (!node()) return false;
                continue;
            }
            // The content of the innermost open element.
            const char next = at(pos);
            if (next == '<') {
                if (at(pos + 1) == '/') {
                    pos += 2;
                    while (isNameChar(at(pos))) ++pos;
                    skipSpace();
                    if (at(pos) != '>') fail(pos);  // "expected >"
                    ++pos;
                    --depth;
                } else {
                    ++pos;
                    if (!node()) return false;
                }
            } else if (next == '\0') {
                fail(pos);  // "unexpected end of data"
            } else {
                characterData([](char c) { return c != '<' && c != '\0'; },
                              [](char c) { return c != '<' && c != '\0' && c != '&'; });
            }
        }
    }

    // pos is just past '<'.
    bool node() {
        switch (at(pos)) {
            case '?':
                ++pos;
                if ((at(pos) == 'x' || at(pos) == 'X') &&
                    (at(pos + 1) == 'm' || at(pos + 1) == 'M') &&
                    (at(pos + 2) == 'l' || at(pos + 2) == 'L') && isSpace(at(pos + 3))) {
                    pos += 4;
                }
                skipPast("?>");
                return true;
            case '!':
                declaration();
                return true;
            default:
                return element();
        }
    }

    // pos is at the '!' of "<!".
    void declaration() {
        if (at(pos + 1) == '-' && at(pos + 2) == '-') {
            pos += 3;
            skipPast("-->");
            return;
        }
        if (text.compare(std::min(pos + 1, text.size()), 7, "[CDATA[") == 0) {
            pos += 8;
            skipPast("]]>");
            return;
        }
        if (text.compare(std::min(pos + 1, text.size()), 7, "DOCTYPE") == 0 &&
            isSpace(at(pos + 8))) {
            pos += 9;
            doctype();
            return;
        }
        ++pos;
        while (at(pos) != '>') {
            if (at(pos) == '\0') fail(pos);
            ++pos;
        }
        ++pos;
    }

    // Ends at the first '>' outside brackets; a bracket counts its nested brackets only.
    void doctype() {
        while (at(pos) != '>') {
            if (at(pos) == '[') {
                ++pos;
                int brackets = 1;
                while (brackets > 0) {
                    const char c = at(pos);
                    if (c == '[') ++brackets;
                    if (c == ']') --brackets;
                    if (c == '\0') fail(pos);
                    ++pos;
                }
            } else if (at(pos) == '\0') {
                fail(pos);
            } else {
                ++pos;
            }
        }
        ++pos;
    }

    // pos is at the first character of the element's name.
    bool element() {
        const std::size_t name = pos;
        while (isNameChar(at(pos))) ++pos;
        if (pos == name) fail(pos);  // "expected element name"
        skipSpace();
        attributes();
        if (at(pos) == '>') {
            ++pos;
            ++depth;
            return enter(depth);
        }
        if (at(pos) == '/') {
            ++pos;
            if (at(pos) != '>') fail(pos);
            ++pos;
            return enter(depth + 1);
        }
        fail(pos);  // "expected >"
    }

    void attributes() {
        while (isAttributeNameChar(at(pos))) {
            ++pos;
            while (isAttributeNameChar(at(pos))) ++pos;
            skipSpace();
            if (at(pos) != '=') fail(pos);
            ++pos;
            skipSpace();
            const char quote = at(pos);
            if (quote != '\'' && quote != '"') fail(pos);
            ++pos;
            if (quote == '\'') {
                characterData([](char c) { return c != '\'' && c != '\0'; },
                              [](char c) { return c != '\'' && c != '\0' && c != '&'; });
            } else {
                characterData([](char c) { return c != '"' && c != '\0'; },
                              [](char c) { return c != '"' && c != '\0' && c != '&'; });
            }
            if (at(pos) != quote) fail(pos);
            ++pos;
            skipSpace();
        }
    }

    // Text or an attribute value with its references decoded in place, as the reader does it;
    // `out` follows the reader's write position, where it reports a code beyond Unicode.
    template <class Continues, class Pure>
    void characterData(Continues continues, Pure pure) {
        while (pure(at(pos))) ++pos;
        std::size_t out = pos;
        while (continues(at(pos))) {
            if (at(pos) == '&') {
                const std::size_t used = reference(out);
                if (used > 0) {
                    pos += used;
                    continue;
                }
            }
            ++pos;
            ++out;
        }
    }

    // The length of the reference at pos that the reader replaces (0: '&' stays as it is);
    // advances `out` by the bytes written in its place.
    std::size_t reference(std::size_t& out) {
        const auto follows = [&](std::string_view word) {
            return text.compare(std::min(pos + 1, text.size()), word.size(), word) == 0;
        };
        for (const std::string_view name : {"amp;", "apos;", "quot;", "gt;", "lt;"}) {
            if (follows(name)) {
                ++out;
                return name.size() + 1;
            }
        }
        if (at(pos + 1) != '#') return 0;
        const bool hex = at(pos + 2) == 'x';
        std::size_t i = pos + (hex ? 3 : 2);
        unsigned long code = 0;  // the reader's type: it wraps as the reader's does
        const unsigned long base = hex ? 16 : 10;
        for (unsigned char digit = digitValue(at(i)); digit != 0xFF; digit = digitValue(at(++i))) {
            code = code * base + digit;
        }
        if (code < 0x80) {
            out += 1;
        } else if (code < 0x800) {
            out += 2;
        } else if (code < 0x10000) {
            out += 3;
        } else if (code < 0x110000) {
            out += 4;
        } else {
            fail(out);  // "invalid numeric character entity"
        }
        if (at(i) != ';') fail(i);  // "expected ;"
        return i + 1 - pos;
    }

    std::string_view text;
    std::size_t limit;
    std::size_t pos = 0;
    std::size_t depth = 0;    // open elements
    std::size_t deepest = 0;  // deepest level reached, empty elements included
};

// The file's bytes, read where they lie: the reader makes its own copy of them, so a stream
// that copied them as well would be a third.
class BytesBuffer : public std::streambuf {
  public:
    explicit BytesBuffer(std::string& bytes) {
        setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
    }
};

}  // namespace

XmlNesting xmlNesting(std::string_view xml, std::size_t limit) {
    return NestingWalk(xml, limit).walk();
}

void readProfileXml(const std::string& fileName, boost::property_tree::ptree& tree) {
    namespace xml = boost::property_tree::xml_parser;
    // Opened as the reader opens it (text mode, the default locale), so that the bytes are the
    // ones it would have read itself.
    std::ifstream file(fileName.c_str());
    readProfileXml(file, fileName, tree);
}

void readProfileXml(std::istream& file, const std::string& fileName,
                    boost::property_tree::ptree& tree) {
    std::string bytes = readProfileBytes(file, fileName);
    parseProfileXml(bytes, fileName, tree);
}

std::string readProfileBytes(std::istream& file, const std::string& fileName) {
    namespace xml = boost::property_tree::xml_parser;
    if (!file) throw xml::xml_parser_error("cannot open file", fileName, 0);
    file.imbue(std::locale());
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The C++ library may throw on a failed read (a directory opens on POSIX, then cannot
        // be read); the reader's own words for that are "read error".
        throw xml::xml_parser_error("read error", fileName, 0);
    }
    if (!file.good()) throw xml::xml_parser_error("read error", fileName, 0);
    return bytes;
}

void parseProfileXml(std::string& bytes, const std::string& fileName,
                     boost::property_tree::ptree& tree) {
    if (xmlNesting(bytes, kMaxProfileDepth).depth > kMaxProfileDepth) {
        throw std::runtime_error("Profile nested too deeply: " + fileName);
    }
    BytesBuffer view(bytes);
    std::istream in(&view);
    boost::property_tree::xml_parser::read_xml_internal(in, tree, 0, fileName);
}

}  // namespace kv
