#pragma once
// The end of a task's output file, for the reports that show what a failed task printed.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::peercli {

struct FileTail {
    std::string text;
    std::uintmax_t skipped = 0;  // bytes before `text`
};

// The last `limit` bytes of the regular file `path`; nullopt when it cannot be read (also when
// `path` is empty or names no regular file). Never throws.
std::optional<FileTail> readTail(const boost::filesystem::path& path, std::uintmax_t limit);

}  // namespace kv::peercli
