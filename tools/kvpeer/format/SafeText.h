#pragma once
// Text from the profile (ids, captions) is any bytes the XML reader let through. Before it goes
// into a report file or onto a terminal it is made safe for that place: valid UTF-8 in JSON,
// characters XML allows in JUnit, no control character that a terminal would obey.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::kvpeer {

// The UTF-8 sequence at the start of `text` (not empty): its length and code point, or, when it
// is ill-formed, the length of its maximal ill-formed part (at least 1) and `valid` false.
struct Utf8Sequence {
    std::size_t length;
    char32_t code;
    bool valid;
};
Utf8Sequence decodeUtf8(std::string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD (one replacement per
// maximal ill-formed part: overlong forms, surrogates and code points above U+10FFFF included).
std::string validUtf8(std::string_view text);

// validUtf8, then every character that XML 1.0 forbids even as a reference (the C0 controls
// but tab, line feed and carriage return; U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xmlSafe(std::string_view text);

// Where markup text goes: XML character data, an XML attribute value in double quotes, or HTML
// text and attribute values (in either quotes).
enum class Markup { xmlText, xmlAttribute, html };

// `text` with the characters that mean markup there written as references: & < > always; in an
// XML attribute also the quotes and the white space that a reader would normalise (tab, line
// feed); in HTML both quotes. A carriage return becomes a reference in XML, where a reader
// would turn a bare one into a line feed. Apply to safe text (xmlSafe).
std::string markupEscaped(std::string_view text, Markup markup);

// For a terminal: C0 controls and DEL shown as "\x1b" and the like, C1 controls (U+0080 to
// U+009F) and the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069) as "\u009b" and "\u202e", and bytes that are not UTF-8 as "\xff"; everything else
// unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace kv::kvpeer
