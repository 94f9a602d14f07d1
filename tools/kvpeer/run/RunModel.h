#pragma once
// KvPeer's run model: what is known of a run and what it decides, without any I/O. The run loop
// (PeerRun.cpp) feeds it the runner's reports, the runner's end and the time; the model decides
// how each task ended, when the run is complete, whether it was cut off or the runner failed,
// and KvPeer's exit code. Reporters observe it and turn what it holds into lines and files.
//
// Adding a reporter:
//  1. Derive from RunObserver and override the events it needs: taskEnded for each report as it
//     comes, runClosed when the run's summary is due (every task accounted for), runEnded once
//     the runner is gone and the model has decided everything (summary(), records()).
//  2. Read the model, never change it. Times are seconds since the runner's start; a record's
//     startSeconds, attempts and the marks of its end (flaky) are filled by whoever knows them
//     (a launcher channel).
//  3. A reporter that writes a file writes through a ReportFile (Reporters.h), which says a
//     failed write once and lets the run go on; its failure makes KvPeer exit with 125 when the
//     run itself passed.
//  4. Give its file a name in ReportNames (plan/RunPlan.h) from its option, and construct it in
//     ReportSet (PeerRun.cpp), which addObservers it before the run. Observers are told in the
//     order they were added; the JSON reporter goes last, so that its summary's exitCode already
//     counts the other reporters' failures.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/FailureStages.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/run/TaskEnd.h"
#include "tools/launcher/Channel.h"
#include "tools/launcher/ExitCodes.h"

namespace kv::kvpeer {

struct TaskRecord {
    std::size_t position = 0;  // in report order from 1; 0 for a task never reported
    std::string id;
    std::string caption;
    boost::filesystem::path outputFile;  // empty: its output was discarded
    TaskEnd end;
    // Seconds since the runner's start. endSeconds is when the report came (for a task never
    // reported: when the run ended); startSeconds only when a launcher told it.
    std::optional<double> startSeconds;
    double endSeconds = 0;
    unsigned attempts = 1;
    bool lastTask = false;  // the report carried lastTask
};

// How a run ended.
enum class RunEnding { finished, runnerFailure, interrupted, timedOut, stoppedOnFailure };
// "finished", "runner failure", "interrupted", "timed out", "stopped on failure".
const char* endingName(RunEnding ending) noexcept;

// What a task's launcher said through its channel (tools/launcher/Channel.h), in seconds since
// the runner's start.
struct TaskLaunch {
    std::optional<double> slotSeconds;   // when it took its job slot (only with -j)
    std::optional<double> startSeconds;  // when its first attempt started
    unsigned attempts = 0;               // attempts started
    bool timedOut = false;               // the last attempt reached the time limit
    bool done = false;                   // the launcher has ended
    std::int32_t doneCode = 0;           // done: its exit status, as the runner would report it
};

// How the runner process ended.
struct RunnerExit {
    int exitCode = 0;  // as KvPeer's own parent would see it
    int signal = 0;    // POSIX: the signal that ended it; 0 when it exited by itself
    std::string signalDescription;
};

struct RunSummary {
    std::size_t expected = 0;  // tasks with an id
    std::size_t reported = 0;
    std::size_t failed = 0;  // of the reported
    std::size_t unreported = 0;
    std::size_t withoutId = 0;  // tasks the runner never reports
    // Of those, how many failed by the runner's count (its exit code less the failed reports),
    // once it ended by itself; at least that many when the count reached the exit code's cap.
    std::size_t withoutIdFailed = 0;
    bool withoutIdFailedAtLeast = false;
    // Which of them failed, by position in profile() from 0, where their launchers said (-j).
    std::vector<std::size_t> withoutIdFailedTasks;
    double elapsed = 0;  // one figure, for every reporter
    RunEnding ending = RunEnding::finished;
    int exitCode = 0;                    // KvPeer's own
    std::optional<std::string> message;  // why the run did not end normally
};

// The failure stage that an exit code of the runner (as a parent sees it) names; nullptr for an
// ordinary result.
const FailureStage* runnerFailure(int exitCodeAsSeen);

class RunModel;

// See the top of this file.
class RunObserver {
  public:
    virtual ~RunObserver() = default;
    virtual void taskEnded(const RunModel&, const TaskRecord&) {}
    virtual void runClosed(const RunModel&) {}
    virtual void runEnded(const RunModel&) {}
};

struct RunSettings {
    std::string suiteName;                 // the profile as named on the command line
    std::string profileDigest;             // of the profile's bytes (TaskSelection.h); empty: none
    std::optional<double> timeoutSeconds;  // the run is cut off once it has taken that long
    bool stopOnFailure = false;            // the first failed report cuts the run off
    bool jobSlots = false;                 // tasks wait for a job slot before they run (-j)
    // Where the tasks of the run stand in the whole profile (from 1), when --select, --exclude or
    // --rerun-failed chose some; empty: every task. The JSON summary records them, so that a
    // --rerun-failed of this run's report reruns only what this run chose.
    std::vector<std::size_t> chosenPositions;
};

class RunModel {
  public:
    RunModel(ProfileTasks profile, RunSettings settings);

    // Observers must outlive the model's last event.
    void addObserver(RunObserver& observer);

    // --- Events, in time order; `seconds` since the runner's start. ---

    // A report taken from the runner. Returns its record.
    const TaskRecord& report(const std::string& id, std::int32_t exitStatus, bool lastTask,
                             double seconds);
    // A report of a runner that ran a part of the profile, which knows the task it names: the
    // task at `task` (a position in profile(), from 0) when it has `id` and is not reported yet,
    // else the first such task of that id, as report() takes it.
    const TaskRecord& reportAt(std::size_t task, const std::string& id, std::int32_t exitStatus,
                               bool lastTask, double seconds);
    // Time has passed: past the timeout, an undecided run is cut off as timed out.
    void timePassed(double seconds);
    // A stop request cut the run off; `exitCode` is KvPeer's when it ends by that request, and
    // `what` names the request ("SIGINT").
    void interrupt(double seconds, int exitCode, const std::string& what);
    // The summary is due: called once every task is accounted for (reportsComplete, and the
    // relayed text has ended). Fixes the elapsed figure.
    void close(double seconds);
    // The runner has ended and no report is left: decides how the run ended.
    void runnerEnded(const RunnerExit& exit, double seconds);
    // The launcher of the task at `task` (a position in profile(), from 0) said `kind` of
    // `attempt`, with the event's `code` (Channel.h).
    void launcherSaid(std::size_t task, launch::ChannelEventKind kind, unsigned attempt,
                      double seconds, std::int32_t code = 0);
    // A report file could not be written: a passing run then exits with 125.
    void reportFailed() noexcept { reportFailure = true; }

    // --- What is known. ---

    const ProfileTasks& profile() const noexcept { return tasks; }
    const RunSettings& settings() const noexcept { return runSettings; }
    // The reports in the order they came, then (once the run ended) the tasks never reported.
    const std::vector<TaskRecord>& records() const noexcept { return all; }
    // Every task with an id has been reported, the report marked lastTask came, or no task has
    // an id.
    bool reportsComplete() const noexcept;
    bool cutOff() const noexcept {
        return ending == RunEnding::interrupted || ending == RunEnding::timedOut ||
               ending == RunEnding::stoppedOnFailure;
    }
    bool closed() const noexcept { return closedBySummary; }
    bool ended() const noexcept { return runnerGone; }
    std::size_t reportedCount() const noexcept { return reported; }
    // The tasks with an id (profile().reportable(), counted once).
    std::size_t expectedReports() const noexcept { return expected; }
    std::size_t failedCount() const noexcept { return failed; }
    // The positions in the profile of the tasks with an id not reported yet, in profile order:
    // those that run (with -j, that have their job slot; without, all of them), and those that
    // still wait for their job slot. Kept as reports and slots come, for the status lines.
    const std::set<std::size_t>& unreportedRunning() const noexcept { return running; }
    const std::set<std::size_t>& unreportedWaiting() const noexcept { return slotWaiting; }
    // Where the task at `task` (in profile(), from 0) stands in the whole profile, from 1.
    std::size_t wholePosition(std::size_t task) const {
        const auto& chosen = runSettings.chosenPositions;
        return task < chosen.size() ? chosen[task] : task + 1;
    }
    // What the launcher of the task at `task` said; nullptr when nothing (yet).
    const TaskLaunch* launchOf(std::size_t task) const;
    // Whether the task at `task`, not reported yet, still waits for its job slot.
    bool waitsForSlot(std::size_t task) const;
    // Complete once runnerEnded was called; before that, what is known so far.
    RunSummary summary() const;

  private:
    void countWithoutIdFailures(int runnerExitCode);
    const TaskRecord& recordReport(std::optional<std::size_t> task, const std::string& id,
                                   std::int32_t exitStatus, bool lastTask, double seconds);

    ProfileTasks tasks;
    RunSettings runSettings;
    std::vector<RunObserver*> observers;
    std::vector<TaskRecord> all;
    std::map<std::size_t, TaskLaunch> launches;
    std::set<std::size_t> running;
    std::set<std::size_t> slotWaiting;
    std::size_t expected = 0;
    std::size_t reported = 0;
    std::size_t failed = 0;
    bool lastTaskSeen = false;
    RunEnding ending = RunEnding::finished;
    std::optional<double> elapsed;
    bool closedBySummary = false;
    bool runnerGone = false;
    bool reportFailure = false;
    int exitCode = 0;
    std::size_t withoutIdFailed = 0;
    bool withoutIdFailedAtLeast = false;
    std::vector<std::size_t> withoutIdFailedTasks;
    int interruptExitCode = 0;
    std::string interruptWhat;
    std::optional<std::string> message;
};

}  // namespace kv::kvpeer
