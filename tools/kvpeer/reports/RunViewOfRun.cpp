/*
 * Copies a run's summary, settings and records into a RunView, keeping the records' order, so that
 * code such as lanesOf can work without the model.
 */
#include "tools/kvpeer/reports/RunView.h"

namespace kv::kvpeer {

RunView viewOfRun(const RunModel& model) {
    const RunSummary summary = model.summary();
    RunView view;
    view.suiteName = model.settings().suiteName;
    view.withoutId = summary.withoutId;
    view.withoutIdFailed = summary.withoutIdFailed;
    view.withoutIdFailedAtLeast = summary.withoutIdFailedAtLeast;
    view.elapsed = summary.elapsed;
    view.ending = summary.ending;
    view.message = summary.message;
    view.exitCode = summary.exitCode;
    view.outputFolder = model.profile().outputFolder;
    for (const TaskRecord& record : model.records()) {
        TaskView task;
        task.position = record.position;
        task.id = record.id;
        task.caption = record.caption;
        task.end = record.end;
        // Without a launcher's start the defaults stay, 0 and false: a task that ended at 4.0
        // spans 0 to 4.0, and startsKnown does not count it.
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
