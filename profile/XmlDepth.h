#pragma once
// A guard against profiles nested so deeply that parsing them would exhaust the stack: the XML
// reader, the tree copy and the tree's destruction all recurse once per element level.
//
// The guard walks the text with the XML reader's own grammar (Boost.PropertyTree's reader with
// flags 0), step for step but without recursion, so that it sees every element the reader
// would build, and stops where the reader would stop with an error.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kMaxProfileDepth = 256;

struct XmlNesting {
    // The deepest element level the reader reaches, an empty element counted as a level; once
    // it exceeds the limit the walk stops, so it is then limit + 1.
    std::size_t depth = 0;
    // The walk reached the end of the text without an error the reader would raise.
    bool wellFormed = false;
    // Where the walk stopped: where the reader reports its error, where the limit was exceeded,
    // or, for a text that parses, where the reader's text ends (its first NUL or its end).
    std::size_t errorAt = 0;
};

// Walks `xml` (its first NUL byte ends it, as it ends the reader's text) and stops once the
// depth exceeds `limit`.
XmlNesting xmlNesting(std::string_view xml, std::size_t limit);

// Reads the file once, as the XML reader would, refuses it with std::runtime_error
// "Profile nested too deeply: FILE" when its elements nest more than kMaxProfileDepth levels,
// and parses the same bytes into `tree` (flags 0); the reader's failures name the file
// ("cannot open file", "read error", parse errors with their line). A pipe works as well as a
// file, since nothing is read twice.
void readProfileXml(const std::string& fileName, boost::property_tree::ptree& tree);

// The same for `file`, opened by the caller (text mode, the default locale) from `fileName`: a
// stream that failed to open gives "cannot open file".
void readProfileXml(std::istream& file, const std::string& fileName,
                    boost::property_tree::ptree& tree);

// The two halves of that: every byte of `file` ("cannot open file", "read error"), and the
// guard and the parse of `bytes` as read from `fileName`, in place.
std::string readProfileBytes(std::istream& file, const std::string& fileName);
void parseProfileXml(std::string& bytes, const std::string& fileName,
                     boost::property_tree::ptree& tree);

}  // namespace kv
