#pragma once
// The end of a task's output file, for the reports that show what a failed task printed, read
// only through the output folder as it was when the run began.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv::kvpeer {

struct FileTail {
    std::string text;
    std::uintmax_t skipped = 0;  // bytes before `text`
};

// What a report may show of a task's output: the end of its file, or why it shows none.
struct OutputTail {
    std::optional<FileTail> tail;
    std::string whyNot;  // without a tail: one phrase, e.g. "it is a hard link, ..."
};

// The output folder of a run, opened before the run and kept open: every output file is opened
// relative to it, without following a link, and only a regular file with a single link is read.
// A task or another user that puts a link at an output name, or replaces the folder by a link to
// another one, shows no one else's file in a report. posix/FileRules.cpp and
// windows/FileRules.cpp hold the two implementations.
class OutputFolder {
  public:
    // Opens `folder` (empty: the current directory) now, without following a link at its own
    // name. Never throws: a folder that cannot be opened so is remembered with why, which every
    // read then says.
    explicit OutputFolder(const boost::filesystem::path& folder);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // The last `limit` bytes of `file`, an output file right in this folder as
    // ProfileTasks::outputFile names it. Never throws.
    OutputTail readTail(const boost::filesystem::path& file, std::uintmax_t limit) const;

    struct Impl;

  private:
    boost::filesystem::path path;
    std::unique_ptr<Impl> impl;
};

// The same where no folder was kept (null).
inline OutputTail readOutputTail(const OutputFolder* folder, const boost::filesystem::path& file,
                                 std::uintmax_t limit) {
    if (folder == nullptr) return {std::nullopt, "the output folder was not opened"};
    return folder->readTail(file, limit);
}

}  // namespace kv::kvpeer
