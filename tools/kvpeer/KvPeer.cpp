// KvPeer: runs a profile with KvTaskRunner from a shell, as the runner's controlling process.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/kvpeer/PeerRun.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/options/Options.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/run/TaskSelection.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace {

// KvPeer's own failures (segments, files, the runner's start), apart from the runner's codes.
constexpr int kSetupFailed = 125;
constexpr int kBadCommandLine = 2;

}  // namespace

int main(int argc, char* argv[]) {
    using namespace kv::kvpeer;
    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (!options.help && !options.version) checkReportFiles(options);
        if (const char* option = optionNeedingLauncher(options); option && !launcherAvailable()) {
            throw UsageError(std::string("option '") + option +
                             "' is available on POSIX systems only");
        }
    } catch (const UsageError& e) {
        std::cerr << "KvPeer: " << terminalSafe(e.what())
                  << "\nTry 'KvPeer --help' for the options." << std::endl;
        return kBadCommandLine;
    }
    if (options.help) {
        std::cout << helpText() << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << versionText() << std::flush;
        return 0;
    }
    RunOutcome outcome;
    try {
        outcome = runPeer(options);
    } catch (const ReportRefused& e) {
        std::cerr << "KvPeer: " << terminalSafe(e.what()) << std::endl;
        return kBadCommandLine;
    } catch (const SelectionError& e) {
        std::cerr << "KvPeer: " << terminalSafe(e.what()) << std::endl;
        return kBadCommandLine;
    } catch (const std::exception& e) {
        std::cerr << "KvPeer: " << terminalSafe(e.what()) << std::endl;
        return kSetupFailed;
    }
    if (outcome.stopRequest != 0) endByStopRequest(outcome.stopRequest);
    return outcome.exitCode;
}
