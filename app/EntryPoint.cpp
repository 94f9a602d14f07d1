#include "app/EntryPoint.h"

#include <boost/filesystem/operations.hpp>
#include <exception>
#include <iostream>
#include <string>

#include "app/FailureStages.h"
#include "app/HandOff.h"
#include "app/Usage.h"
#include "platform/PathText.h"
#include "platform/ProcessJob.h"
#include "platform/ProcessSetup.h"
#include "platform/StopSignals.h"
#include "relay/OutputRelay.h"
#include "runner/TaskRunner.h"
#include "segments/WaitPolicy.h"

namespace kv {

namespace fs = boost::filesystem;

namespace {

int report(Stage stage, const std::string& detail) {
    const FailureStage& failure = failureStage(stage);
    std::cout << failure.prefix << detail << std::endl;
    return failure.code;
}

// The stages after the relay's start; a failure of a stage is reported here, anything else
// leaves as an exception.
int runWithRelay(int argc, char** argv, const char* instanceName, OutputRelay& relay) {
    const char* profileArgument = argc > 1 ? argv[1] : "KvProfile.xml";
    const fs::path profilePath = fs::absolute(
        argc > 1 ? platform::argumentPath(1, argv) : fs::path(profileArgument), fs::current_path());
    boost::system::error_code statusError;
    if (!fs::exists(fs::status(profilePath, statusError))) {
        return report(Stage::ProfileCheck, statusError.message());
    }

    // Declared before the runner, so closed after it: a failed run's tasks are terminated by
    // the runner's end, and whatever they started by the job's. A runner ended from outside
    // takes them all with it the same way.
    platform::ProcessJob taskJob(std::cerr, "KvTaskRunner");
    TaskRunner runner(instanceName);
    runner.taskJob = &taskJob;
    try {
        runner.loadProfile(platform::pathText(profilePath));
    } catch (const std::exception& e) {
        return report(Stage::ProfileLoad, e.what());
    }

    int result = 0;
    try {
        result = runner.run();
    } catch (const std::exception& e) {
        return report(Stage::TaskRun, e.what());
    }
    // Every task ended by itself: what one deliberately left running (a build server) is not
    // the runner's to end.
    taskJob.release();

    if (instanceName != nullptr) {
        try {
            // The peer's last block is due now. It is taken while the wait tool runs, not while
            // it starts: the relay's threads end once it is, and their ending (stacks given
            // back) would slow the tool's start, which shares the address space until its exec.
            handOffResults(instanceName, [&relay] { relay.expectLastBlock(); });
        } catch (const std::exception& e) {
            return report(Stage::HandOff, e.what());
        }
    }

    try {
        relay.join();
    } catch (const std::exception& e) {
        return report(Stage::OutputRelay, e.what());
    }
    return platform::exitCodeForFailedTasks(result);
}

// The tasks (or the wait tool) have had their grace by now. The relay is not destroyed: its
// reader may be stuck in a lock of the peer's, and the process's end takes it.
[[noreturn]] void endByStop(OutputRelay& relay, const platform::StopRequest& stop) {
    relay.closeForStop();
    platform::endBySignal(stop.signal);
}

// Closes the reader's side before the relay goes: a stop request while it waits for the peer's
// mutex ends the process as anywhere else.
void closeRelay(OutputRelay& relay) {
    try {
        relay.close();
    } catch (const platform::StopRequest& stop) {
        endByStop(relay, stop);
    }
}

int runStages(int argc, char** argv) {
    // Absent is not empty: an empty second argument is an instance name.
    const char* instanceName = argc > 2 ? argv[2] : nullptr;
    try {
        OutputRelay relay(instanceName, std::cout);
        int code = 0;
        try {
            code = runWithRelay(argc, argv, instanceName, relay);
        } catch (const platform::StopRequest& stop) {
            endByStop(relay, stop);
        } catch (const std::exception& e) {
            closeRelay(relay);
            return report(Stage::General, e.what());
        } catch (...) {
            closeRelay(relay);
            return report(Stage::Unexpected, "");
        }
        closeRelay(relay);
        return code;
    } catch (const std::exception& e) {
        return report(Stage::General, e.what());
    } catch (const platform::StopRequest&) {
        throw;  // not a failure: the run was asked to stop
    } catch (...) {
        return report(Stage::Unexpected, "");
    }
}

}  // namespace

int runProgram(int argc, char** argv) {
    platform::prepareProcess();
    if (asksForUsage(argc, argv)) {
        std::cout << usageText() << std::flush;
        return 0;
    }
    const platform::StopSignals stopSignals(argc > 2 ? argv[2] : nullptr);
    // This thread's waits on the shared records (a lock, a notification, a wait for the peer)
    // end on a stop request like its other waits; without one they are unlimited. The relay's
    // threads have no such check: one stuck in a lock is left to the process's end.
    const WaitCheckScope stopCheck(&platform::throwIfStopRequested);
    try {
        return runStages(argc, argv);
    } catch (const platform::StopRequest& stop) {
        // Everything is released by now: the tasks had their grace, the peer sees readerClosed.
        platform::endBySignal(stop.signal);
    }
}

}  // namespace kv
