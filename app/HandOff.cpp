#include "app/HandOff.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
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

void handOffResults(const std::string& instanceName) {
    const fs::path toolDir = fs::path(boost::dll::program_location()).parent_path();
    const fs::path toolPath = fs::absolute(fs::path(kWaitToolFileName), toolDir);

    platform::ChildProcess tool(waitToolCommandLine(toolPath.string(), instanceName), toolDir,
                                platform::StreamTarget::nullDevice());
    // The tool's exit code says nothing about the run: only its end matters. The wait has no
    // limit; it looks every 100 ms only for a stop request, which the tool is passed.
    std::error_code ec;
    while (tool.running(ec)) {
        if (platform::pendingStop() != 0) {
            platform::stopChildren({&tool});
            platform::throwIfStopRequested();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A failed status query: the blocking wait fails the same way and reports it as ever.
    if (ec) tool.wait();
}

}  // namespace kv
