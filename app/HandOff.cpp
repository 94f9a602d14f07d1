#include "app/HandOff.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <iomanip>
#include <sstream>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/PathText.h"
#include "platform/StopSignals.h"

namespace kv {

namespace fs = boost::filesystem;

std::string waitToolCommandLine(const std::string& toolPath, const std::string& instanceName) {
    std::ostringstream line;
    // Plain double quotes around the path: a directory with blanks or an ampersand still names
    // the tool as the line's first token. The name is quoted only where it would otherwise
    // split or vanish, so an ordinary name reaches the tool as it stands.
    line << quoteArgument(toolPath) << ' ' << quoteArgumentIfNeeded(instanceName) << ' '
         << std::quoted(kWaitToolText);
    return line.str();
}

void handOffResults(const std::string& instanceName, const std::function<void()>& started) {
    const fs::path toolDir = fs::path(boost::dll::program_location()).parent_path();
    const fs::path toolPath = fs::absolute(fs::path(kWaitToolFileName), toolDir);

    platform::ChildProcess tool(
        waitToolCommandLine(platform::pathText(toolPath, platform::isUtf8(instanceName)),
                            instanceName),
        toolDir, platform::StreamTarget::nullDevice());
    if (started) started();
    // The tool's exit code says nothing about the run: only its end matters. The wait has no
    // limit; a stop request that comes meanwhile is passed on to the tool.
    if (!platform::waitForEndOrStop(tool)) {
        platform::stopChildren({&tool});
        platform::throwIfStopRequested();
    }
}

}  // namespace kv
