#include <boost/filesystem/path.hpp>

#include "tools/peer_cli/PeerPlatform.h"
#include "tools/peer_cli/RunView.h"

namespace kv::peercli {

RunView viewOfRun(const RunResult& run, const ProfileTasks& profile) {
    RunView view;
    view.suiteName = run.suiteName;
    view.withoutId = run.withoutId;
    view.elapsed = run.seconds;
    view.ending = run.ending;
    view.message = run.runnerError;
    view.exitCode = run.exitCode;
    for (const ReportEntry& entry : run.reports) {
        TaskView task;
        task.position = entry.position;
        task.id = entry.id;
        task.caption = entry.caption;
        task.outcome = entry.exitCode == 0 ? Outcome::passed : Outcome::failed;
        task.exitCode = entry.exitCode;
        const std::string described = describeExit(entry.exitCode);
        if (described.rfind("signal ", 0) == 0) task.signal = described.substr(7);
        task.endSeconds = entry.seconds;
        task.outputFile = entry.outputFile;
        view.tasks.push_back(std::move(task));
    }
    const Outcome cutOff = run.ending == RunEnding::timedOut      ? Outcome::timedOut
                           : run.ending == RunEnding::interrupted ? Outcome::interrupted
                                                                  : Outcome::notReported;
    for (const std::size_t position : profile.unmatched()) {
        TaskView task;
        task.id = profile.tasks[position].id;
        task.caption = profile.tasks[position].caption;
        task.outcome = cutOff;
        task.endSeconds = run.seconds;
        task.outputFile = profile.outputFile(position);
        view.tasks.push_back(std::move(task));
    }
    return view;
}

}  // namespace kv::peercli
