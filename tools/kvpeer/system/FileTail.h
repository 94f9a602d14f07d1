#pragma once
// The end of a task's output file, for the reports that show what a failed task printed.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::kvpeer {

struct FileTail {
    std::string text;
    std::uintmax_t skipped = 0;  // bytes before `text`
};

// The last `limit` bytes of a task's output file. Opened without following a link (a reparse
// point on Windows), and only a regular file is read: a link planted at an output name must not
// show another file. nullopt when it cannot be read so (also when `path` is empty). Never
// throws. posix/FileRules.cpp and windows/FileRules.cpp hold the two implementations.
std::optional<FileTail> readTail(const boost::filesystem::path& path, std::uintmax_t limit);

}  // namespace kv::kvpeer
