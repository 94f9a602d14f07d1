/*
 * Turns a run into one JSON text of trace events and puts it where the report belongs. traceText
 * collects each event as a finished string (row names and order, the run, the tasks, then the
 * running-tasks counter) and joins them behind an otherData header. That header carries the marker
 * by which a later run recognises the file as replaceable. writeTrace opens an AsideFile of its
 * own, while TraceReporter uses the ReportFile it was given; both write the whole text once and
 * then commit.
 */
#include "tools/kvpeer/reports/TraceReport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/PathText.h"
#include "tools/kvpeer/format/JsonObject.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

namespace {

// Ends AsideFile's refusal, as in "holds something else than a trace file".
constexpr const char* kWhat = "trace file";
// The run's own row; the tasks' rows follow it.
constexpr int kRunRow = 0;

long long microseconds(double seconds) { return std::llround(std::max(seconds, 0.0) * 1e6); }

std::string seconds3(double seconds) { return secondsText(seconds, 3); }

std::string timesNote(const RunView& view) {
    switch (startsKnown(view)) {
        case StartsKnown::all:
            return "every task from when its launcher started it (or gave it its job slot) to "
                   "when KvPeer took its report, up to about 100 ms after it ended";
        case StartsKnown::some:
            return "the tasks whose args say startKnown from when their launcher started them "
                   "(or gave them their job slot), the others from the runner's start; each to "
                   "when KvPeer took its report, up to about 100 ms after it ended";
        case StartsKnown::none:
            break;
    }
    return "KvPeer does not see tasks start, so every task is shown from the runner's start; a "
           "task's end is when KvPeer took its report, up to about 100 ms after it ended, and a "
           "task never reported ends with the run";
}

// A counter sample holds until the next one, so samples are needed only where the number changes.
void addCounter(std::vector<std::string>& events, long long at, long long running) {
    events.push_back(JsonObject()
                         .text("name", "running tasks")
                         .text("ph", "C")
                         .number("ts", at)
                         .number("pid", 1)
                         .number("tid", kRunRow)
                         .object("args", JsonObject().number("running", running))
                         .done());
}

}  // namespace

std::string traceText(const RunView& view) {
    const Lanes lanes = lanesOf(view.tasks);
    std::vector<std::string> events;
    events.push_back(JsonObject()
                         .text("name", "process_name")
                         .text("ph", "M")
                         .number("pid", 1)
                         .object("args", JsonObject().text("name", "KvPeer: " + view.suiteName))
                         .done());
    // Inclusive, because row 0 is the run and the lanes follow from 1: a count of 3 gives "run"
    // and "slot 1" to "slot 3".
    for (std::size_t row = 0; row <= lanes.count; ++row) {
        const std::string name = row == kRunRow ? "run" : "slot " + std::to_string(row);
        events.push_back(JsonObject()
                             .text("name", "thread_name")
                             .text("ph", "M")
                             .number("pid", 1)
                             .number("tid", static_cast<long long>(row))
                             .object("args", JsonObject().text("name", name))
                             .done());
        // Viewers order rows by this, not by their names ("slot 10" before "slot 2").
        events.push_back(
            JsonObject()
                .text("name", "thread_sort_index")
                .text("ph", "M")
                .number("pid", 1)
                .number("tid", static_cast<long long>(row))
                .object("args", JsonObject().number("sort_index", static_cast<long long>(row)))
                .done());
    }

    JsonObject runArgs;
    runArgs.text("end", endingName(view.ending)).number("exitCode", view.exitCode);
    if (view.message) runArgs.text("message", *view.message);
    events.push_back(JsonObject()
                         .text("name", view.suiteName)
                         .text("cat", "run")
                         .text("ph", "X")
                         .number("ts", 0)
                         .number("dur", microseconds(view.elapsed))
                         .number("pid", 1)
                         .number("tid", kRunRow)
                         .object("args", runArgs)
                         .done());

    // +1 at each start, -1 at each end; at one instant the ends count first, so that a task
    // that starts as another ends does not show one more running.
    std::vector<std::pair<long long, int>> steps;
    for (std::size_t i = 0; i < view.tasks.size(); ++i) {
        const TaskView& task = view.tasks[i];
        const long long start = microseconds(task.startSeconds);
        // An end before the start is raised to it, so dur is never negative: start 2.0 s and end
        // 1.5 s both become 2000000.
        const long long end = std::max(start, microseconds(task.endSeconds));
        JsonObject args;
        const char* outcome = outcomeName(outcomeOf(task.end));
        args.text("outcome", outcome);
        if (task.end.reported()) args.number("exitCode", task.end.exitStatus);
        if (task.end.kind == TaskEndKind::signalled) {
            args.text("signal", signalName(task.end.signal));
        }
        if (!task.caption.empty()) args.text("caption", task.caption);
        if (task.position != 0) args.number("position", static_cast<long long>(task.position));
        if (!task.outputFile.empty()) args.text("output", platform::pathText(task.outputFile));
        // Written for every task, since the note for partly known starts sends the reader to it.
        args.flag("startKnown", task.startKnown);
        // lanes.of runs parallel to view.tasks and counts from 0; the 1 added to it keeps lane 0
        // off the run's row.
        events.push_back(JsonObject()
                             .text("name", task.id)
                             .text("cat", outcome)
                             .text("ph", "X")
                             .number("ts", start)
                             .number("dur", end - start)
                             .number("pid", 1)
                             .number("tid", static_cast<long long>(lanes.of[i] + 1))
                             .object("args", args)
                             .done());
        steps.emplace_back(start, 1);
        steps.emplace_back(end, -1);
    }
    // Pairs sort by time, then by step, which puts -1 before +1. Tasks over 0-5 and 5-8 give
    // (0,+1), (5,-1), (5,+1), (8,-1).
    std::sort(steps.begin(), steps.end());
    long long running = 0;
    // Gives the counter a value before the first start, and in a run without tasks.
    addCounter(events, 0, 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        running += steps[i].second;
        // Only the last step of an instant is sampled: the tasks above give 1 at 0, 1 at 5 and 0
        // at 8. This also hides the dip below zero that a task of no length causes, its end being
        // counted before its start.
        if (i + 1 == steps.size() || steps[i + 1].first != steps[i].first) {
            addCounter(events, steps[i].first, running);
        }
    }

    JsonObject other;
    // The generator stays the first key and must come out exactly as kTraceMarker: only the head
    // of an existing file is searched, and a long profile name ahead of it could push it out.
    other.text("generator", "KvPeer trace")
        .text("profile", view.suiteName)
        .text("end", endingName(view.ending))
        .number("exitCode", view.exitCode)
        .text("elapsedSeconds", seconds3(view.elapsed))
        .text("times", timesNote(view))
        .number("tasksWithoutId", static_cast<long long>(view.withoutId));
    std::string text =
        "{\"otherData\":" + other.done() + ",\n\"displayTimeUnit\":\"ms\",\n\"traceEvents\":[\n";
    for (std::size_t i = 0; i < events.size(); ++i) {
        // JSON allows no comma after the last element; events is never empty here.
        text += events[i] + (i + 1 < events.size() ? ",\n" : "\n");
    }
    return text + "]}\n";
}

bool looksLikeTraceReport(std::string_view head) {
    // An empty head gives false; AsideFile accepts an empty file without asking.
    return head.find(kTraceMarker) != std::string_view::npos;
}

void writeTrace(const boost::filesystem::path& path, const RunView& view) {
    const std::string text = traceText(view);
    // The constructor throws if the path may not be replaced. If write fails, the destructor
    // removes the uncommitted aside file.
    AsideFile file(path, kWhat, looksLikeTraceReport);
    file.write(text);
    file.commit();
}

void TraceReporter::runEnded(const RunModel& model) {
    // The text is complete before write is called, so a failure in building it writes nothing.
    file.write(traceText(viewOfRun(model)));
    file.commit();
}

}  // namespace kv::kvpeer
