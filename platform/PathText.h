#pragma once
// Texts from a profile or a command line are narrow bytes; paths are the file system's own.
// POSIX takes the bytes as they are. Windows reads valid UTF-8 as UTF-8, through the wide
// functions, and anything else in the ANSI code page, as the narrow functions always did: a
// profile saved in the ANSI code page behaves as before, unless its text happens to be valid
// UTF-8 as well. platform/posix/ and platform/windows/ hold the two implementations.

#include <boost/filesystem/path.hpp>
#include <string>
#include <string_view>

namespace kv::platform {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Plain ASCII is.
bool isUtf8(std::string_view text) noexcept;

// The path that `text` names.
boost::filesystem::path pathFromText(const std::string& text);

// A path as text for a command line, a message or a report: POSIX its bytes; Windows UTF-8
// when `utf8` is true, otherwise the ANSI code page (characters it lacks become '?').
std::string pathText(const boost::filesystem::path& path, bool utf8 = true);

// The program's argument `index` (1 or more, present) as a path: POSIX its bytes; Windows the
// wide command line's own argument, so that a name the ANSI code page cannot hold arrives whole.
boost::filesystem::path argumentPath(int index, char** argv);

}  // namespace kv::platform
