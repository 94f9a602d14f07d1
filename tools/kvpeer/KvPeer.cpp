// KvPeer: runs a profile with KvTaskRunner from a shell, as the runner's controlling process.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/kvpeer/PeerRun.h"
#include "tools/kvpeer/format/Console.h"
#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/options/Options.h"
#include "tools/kvpeer/plan/RunPlan.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/run/TaskSelection.h"
#include "tools/kvpeer/system/PeerPlatform.h"
#include "tools/kvpeer/system/ProcessRoom.h"
#include "tools/launcher/ExitCodes.h"

// Turns the command line into one run and its result into an exit status. Options are parsed and
// checked first, so a usage error ends the program before runPeer is called; help and version are
// answered next, and only then does the run start. What runPeer throws becomes a message and an
// exit code here.
int main(int argc, char* argv[]) {
    using namespace kv::kvpeer;
    namespace exitcodes = kv::exitcodes;
    Console console(std::cout, std::cerr);
    Options options;
    try {
        options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        // Skipped for help and version, which write no reports and so still answer when a report
        // name is unusable.
        if (!options.help && !options.version) checkReportFiles(options);
        if (const char* option = optionNeedingLauncher(options); option && !launcherAvailable()) {
            throw UsageError(std::string("option '") + option +
                             "' is available on POSIX systems only");
        }
        // Refused before anything starts, rather than cut short once the run has begun.
        if (options.jobs != 0 && !options.help && !options.version && !options.list) {
            checkJobsFit(options, processRoomNow(), openFilesLimitNow());
        }
    } catch (const UsageError& e) {
        console.say(e.what());
        console.errorLine("Try 'KvPeer --help' for the options.");
        return exitcodes::kBadCommandLine;
    }
    if (options.help) {
        console.print(helpText());
        return 0;
    }
    if (options.version) {
        console.print(versionText());
        return 0;
    }
    RunOutcome outcome;
    try {
        // Handlers are tried in order, so the three refusals must stay ahead of std::exception, or
        // they could end as kSetupFailed instead of kBadCommandLine.
        outcome = runPeer(options, console);
    } catch (const ReportRefused& e) {
        console.say(e.what());
        return exitcodes::kBadCommandLine;
    } catch (const SelectionError& e) {
        console.say(e.what());
        return exitcodes::kBadCommandLine;
    } catch (const RunRefused& e) {
        console.say(e.what());
        return exitcodes::kBadCommandLine;
    } catch (const std::exception& e) {
        // KvPeer's own failures (segments, files, the runner's start), apart from the runner's
        // codes.
        console.say(e.what());
        return exitcodes::kSetupFailed;
    }
    // By now runPeer has returned and its segments, run lock and derived profile are destroyed, so
    // ending by the stop request skips none of that cleanup.
    if (outcome.stopRequest != 0) endByStopRequest(outcome.stopRequest);
    return outcome.exitCode;
}
