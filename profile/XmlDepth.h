#pragma once
// A guard against profiles nested so deeply that parsing them would exhaust the stack: the XML
// reader, the tree copy and the tree's destruction all recurse once per element level.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kMaxProfileDepth = 256;

// The deepest element nesting in `xml`, counted the way an XML reader sees elements: comments,
// CDATA sections, processing instructions, declarations and quoted attribute values are
// skipped, and an empty-element tag does not nest. Stops counting once `limit` is exceeded.
std::size_t xmlNestingDepth(std::string_view xml, std::size_t limit);

// Throws std::runtime_error "Profile nested too deeply: FILE" when the file's elements nest more
// than kMaxProfileDepth levels. A file that cannot be read is left for the XML reader to report.
void checkProfileDepth(const std::string& fileName);

}  // namespace kv
