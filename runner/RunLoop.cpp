// Starting every task, watching the running ones, and reporting each one that ended.

#include <algorithm>
#include <boost/process/exception.hpp>
#include <chrono>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/StopSignals.h"
#include "runner/TaskLaunch.h"
#include "runner/TaskRunner.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

int TaskRunner::run() {
    try {
        return runTasks();
    } catch (const platform::StopRequest&) {
        // Tasks get the request and their grace before the runner's end takes them.
        std::vector<platform::ChildProcess*> running;
        for (const TaskPtr& task : runningTasks) running.push_back(&task->process);
        platform::stopChildren(running);
        throw;
    }
}

int TaskRunner::runTasks() {
    while (true) {
        platform::throwIfStopRequested();
        if (pendingTasks.empty() && runningTasks.empty()) {
            return static_cast<int>(
                std::count_if(finishedTasks.begin(), finishedTasks.end(),
                              [](const TaskPtr& t) { return t->process.exitStatus() != 0; }));
        }

        // A task that cannot start stays pending and ends the run; later ones never start.
        while (!pendingTasks.empty()) {
            startTask(*pendingTasks.front());
            runningTasks.splice(runningTasks.end(), pendingTasks, pendingTasks.begin());
        }

        platform::pauseUnlessStopped(kPollInterval);
        platform::throwIfStopRequested();

        for (auto it = runningTasks.begin(); it != runningTasks.end();) {
            const auto next = std::next(it);
            Task& task = **it;
            std::error_code ec;
            const bool stillRunning = task.process.running(ec);
            if (ec) throw boost::process::process_error(ec, "running error");
            if (!stillRunning) {
                const int exitStatus = task.process.exitStatus();
                const std::string id = task.id;
                // Moved before the report, so that the report after the last one sets lastTask.
                finishedTasks.splice(finishedTasks.end(), runningTasks, it);
                if (controlRecord != nullptr && !id.empty()) reportTask(id, exitStatus);
            }
            it = next;
        }
    }
}

void TaskRunner::startTask(Task& task) {
    const std::string commandLine =
        composeTaskCommandLine(task.executablePath, task.params, task.caption);
    const platform::StreamTarget output = stdoutFilenameSuffix.empty()
                                              ? platform::StreamTarget::nullDevice()
                                              : platform::StreamTarget::file(outputFilePath(
                                                    outputDir, task.id, stdoutFilenameSuffix));
    task.process = platform::ChildProcess(commandLine, workingDir, output, taskJob);
}

}  // namespace kv
