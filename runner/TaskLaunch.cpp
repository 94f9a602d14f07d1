#include "runner/TaskLaunch.h"

#include "platform/CommandLine.h"

namespace kv {

std::string composeTaskCommandLine(const boost::filesystem::path& executablePath,
                                   const std::string& params, const std::string& caption) {
    const std::string executable = executablePath.string();
    std::string line = executable.find_first_of(" \t\"") != std::string::npos
                           ? quoteArgument(executable)
                           : executable;
    line += ' ';
    line += params;
    line += ' ';
    line += quoteArgument(caption);
    return line;
}

boost::filesystem::path outputFilePath(const boost::filesystem::path& outputDir,
                                       const std::string& id, const std::string& suffix) {
    return outputDir / boost::filesystem::path(id + suffix);
}

}  // namespace kv
