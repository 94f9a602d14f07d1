#pragma once
// What KvPeer checks of the files a run names, by the rules of the platform it runs on:
// which ids cannot be file names, which output names are links, and (FileTail.h) reading a
// task's output only through the output folder as it was when the run began. posix/FileRules.cpp
// and windows/FileRules.cpp hold the two implementations.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/kvpeer/system/FileTail.h"

namespace kv::kvpeer {

// Why `name` (an id joined with the output suffix, UTF-8) cannot be a file name here; nullopt
// when it can. Windows: a forbidden character (* ? < > | " : \ / or a control character), a
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension), a
// trailing dot or blank, more than 255 UTF-16 units. POSIX: a '/', more than 255 bytes.
std::optional<std::string> fileNameProblem(const std::string& name);

// Whether the program `path` of a tool (as the profile gives it) names something a task can be
// started with: POSIX: an executable regular file, bare names found as the runner finds them;
// Windows: an existing file.
bool canStartProgram(const std::string& path);

// The text that a stream opened in text mode reads from a file that holds `bytes`: on Windows
// each CR LF pair is one LF and a Ctrl-Z ends the text (the C runtime's text mode); elsewhere
// the bytes themselves. What the runner parses of a profile that KvPeer read in binary.
std::string textModeText(std::string bytes);

// "a symbolic link" or "a hard link" (a regular file with more than one link) when `path`
// names one, nullopt otherwise (also when nothing is there). Never throws.
std::optional<std::string> linkKind(const boost::filesystem::path& path);

}  // namespace kv::kvpeer
