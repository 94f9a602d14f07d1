#include "tools/kvpeer/reports/RunView.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

namespace {

Outcome outcomeOf(const TaskEnd& end) {
    switch (end.kind) {
        case TaskEndKind::exited:
            return end.exitStatus == 0 ? Outcome::passed : Outcome::failed;
        case TaskEndKind::signalled:
            return Outcome::failed;
        case TaskEndKind::timedOut:
        case TaskEndKind::timeLimit:
            return Outcome::timedOut;
        case TaskEndKind::interrupted:
            return Outcome::interrupted;
        case TaskEndKind::neverReported:
            return Outcome::notReported;
    }
    return Outcome::notReported;
}

}  // namespace

RunView viewOfRun(const RunModel& model) {
    const RunSummary summary = model.summary();
    RunView view;
    view.suiteName = model.settings().suiteName;
    view.withoutId = summary.withoutId;
    view.elapsed = summary.elapsed;
    view.ending = summary.ending;
    view.message = summary.message;
    view.exitCode = summary.exitCode;
    for (const TaskRecord& record : model.records()) {
        TaskView task;
        task.position = record.position;
        task.id = record.id;
        task.caption = record.caption;
        task.outcome = outcomeOf(record.end);
        if (record.end.reported()) task.exitCode = record.end.exitStatus;
        if (record.end.kind == TaskEndKind::signalled) task.signal = signalName(record.end.signal);
        if (record.startSeconds) {
            task.startSeconds = *record.startSeconds;
            task.startKnown = true;
        }
        task.endSeconds = record.endSeconds;
        task.outputFile = record.outputFile;
        view.tasks.push_back(std::move(task));
    }
    return view;
}

}  // namespace kv::kvpeer
