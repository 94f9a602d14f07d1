#pragma once
// The pieces of a task's start that depend on nothing but the task and the project settings.

#include <boost/filesystem/path.hpp>
#include <string>

namespace kv {

// The task's whole command line: the executable (in double quotes when it holds a blank, a tab
// or a double quote, so that the system cannot take a shorter path for it), a blank, `params`
// verbatim, a blank, and the caption quoted so that the tool receives it exactly as written.
std::string composeTaskCommandLine(const boost::filesystem::path& executablePath,
                                   const std::string& params, const std::string& caption);

// The task's output file: `id` followed by `suffix`, appended to `outputDir` by the path
// library's rule (no separator after an empty directory or one that ends in a separator).
boost::filesystem::path outputFilePath(const boost::filesystem::path& outputDir,
                                       const std::string& id, const std::string& suffix);

}  // namespace kv
