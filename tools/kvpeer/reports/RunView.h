#pragma once
// What the pictures of a run (the trace file, the HTML page) show: every task with an id, how it
// ended and when, and how the run ended. Built from the reports of a run once it has ended; the
// writers read only this.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/run/RunModel.h"
#include "tools/kvpeer/run/TaskEnd.h"

namespace kv::kvpeer {

struct TaskView {
    std::size_t position = 0;  // in report order from 1; 0 for a task never reported
    std::string id;
    std::string caption;
    TaskEnd end;  // its outcome is outcomeOf(end), its words endText(end)
    // Seconds since the runner's start. Without a launcher that tells the real start, a task
    // starts with the runner; its end is when its report was taken (a task never reported: when
    // the run ended).
    double startSeconds = 0;
    double endSeconds = 0;
    bool startKnown = false;             // startSeconds is the task's own, from its launcher
    boost::filesystem::path outputFile;  // empty: its output was discarded
};

struct RunView {
    std::string suiteName;        // the profile as named on the command line
    std::vector<TaskView> tasks;  // reports in the order they came, then the tasks never reported
    std::size_t withoutId = 0;    // tasks the runner never reports, and so no picture shows
    std::size_t withoutIdFailed = 0;      // of those, failed by the runner's count (RunSummary)
    bool withoutIdFailedAtLeast = false;  // ... at least that many: the count reached its cap
    double elapsed = 0;
    RunEnding ending = RunEnding::finished;
    std::optional<std::string> message;  // why the run did not end normally
    int exitCode = 0;                    // KvPeer's
    // What the tasks' output is read through (FileTail.h); null: none is shown.
    std::shared_ptr<const OutputFolder> outputFolder;
};

// Whether the tasks' starts are their own (startKnown): of none, of some, of every task.
enum class StartsKnown { none, some, all };
StartsKnown startsKnown(const RunView& view);

// The view of a run that has ended (RunModel::runnerEnded): its records, the reports first.
RunView viewOfRun(const RunModel& model);

std::size_t countOf(const RunView& view, Outcome outcome);

// One row (lane) per concurrent slot, so that tasks that overlap never share one: the lane of
// each task (by its index in `tasks`) and the number of lanes. A task takes the lowest lane free
// at its start; one that starts as another ends may take its lane.
struct Lanes {
    std::vector<std::size_t> of;
    std::size_t count = 0;
};
Lanes lanesOf(const std::vector<TaskView>& tasks);

}  // namespace kv::kvpeer
