/*
 * Builds the text and the path that a task's start needs, from the arguments alone and with no
 * state kept between calls.
 */
#include "runner/TaskLaunch.h"

#include "platform/CommandLine.h"
#include "platform/PathText.h"

namespace kv {

std::string composeTaskCommandLine(const boost::filesystem::path& executablePath,
                                   const std::string& params, const std::string& caption) {
    // One encoding for the whole line: UTF-8 where the texts beside the path are UTF-8 too.
    const std::string executable =
        platform::pathText(executablePath, platform::isUtf8(params) && platform::isUtf8(caption));
    std::string line = executable.find_first_of(" \t\"") != std::string::npos
                           ? quoteArgument(executable)
                           : executable;
    line += ' ';
    // Not quoted or checked, so one string can carry several arguments; when it is empty, two
    // blanks stand before the caption.
    line += params;
    line += ' ';
    line += quoteArgument(caption);
    return line;
}

boost::filesystem::path outputFilePath(const boost::filesystem::path& outputDir,
                                       const std::string& id, const std::string& suffix) {
    // Joined as text first: "t1" and ".log" name one file, "t1.log", where a second path append
    // would put a separator between them.
    return outputDir / platform::pathFromText(id + suffix);
}

}  // namespace kv
