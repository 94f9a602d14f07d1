/*
 * Turns the events of one run into a record per task, a verdict and an exit code. The constructor
 * lists the tasks with an id as waiting or running. launcherSaid() gathers launch data that
 * recordReport() merges into the task's record, so it has to come before the report. A timeout, an
 * interrupt or a failed report can cut the run off, and the first cut-off stands. runnerEnded()
 * then weighs the cut-off, the runner's exit and missing reports, in that order.
 */
#include "tools/kvpeer/run/RunModel.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/FailureStages.h"
#include "platform/ChildProcess.h"
#include "platform/ProcessSetup.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

// Converts each stage's code to the form a parent sees before comparing, because `seen` is already
// in that form. The first match wins.
const FailureStage* runnerFailure(int seen) {
    for (const FailureStage& failure : kFailureStages) {
        if (platform::exitCodeAsSeen(failure.code) == seen) return &failure;
    }
    return nullptr;
}

const char* endingName(RunEnding ending) noexcept {
    switch (ending) {
        case RunEnding::finished:
            return "finished";
        case RunEnding::runnerFailure:
            return "runner failure";
        case RunEnding::interrupted:
            return "interrupted";
        case RunEnding::timedOut:
            return "timed out";
        case RunEnding::stoppedOnFailure:
            return "stopped on failure";
    }
    return "finished";
}

// `expected` is read from the member `tasks`, since `profile` has been moved from; this relies on
// `tasks` being declared before `expected`.
RunModel::RunModel(ProfileTasks profile, RunSettings settings)
    : tasks(std::move(profile)), runSettings(std::move(settings)), expected(tasks.reportable()) {
    // With job slots a task starts out waiting until launcherSaid() gets its slot event; without
    // them it counts as running from the start.
    std::set<std::size_t>& unreported = runSettings.jobSlots ? slotWaiting : running;
    for (std::size_t i = 0; i < tasks.tasks.size(); ++i) {
        if (!tasks.tasks[i].id.empty()) unreported.insert(unreported.end(), i);
    }
}

void RunModel::addObserver(RunObserver& observer) { observers.push_back(&observer); }

bool RunModel::reportsComplete() const noexcept { return lastTaskSeen || reported >= expected; }

const TaskRecord& RunModel::report(const std::string& id, std::int32_t exitStatus, bool lastTask,
                                   double seconds) {
    return recordReport(tasks.match(id), id, exitStatus, lastTask, seconds);
}

const TaskRecord& RunModel::reportAt(std::size_t task, const std::string& id,
                                     std::int32_t exitStatus, bool lastTask, double seconds) {
    // The named position goes first, so that among tasks sharing an id the right one is taken; the
    // search by id is the fallback.
    const std::optional<std::size_t> position =
        tasks.matchAt(task, id) ? std::optional<std::size_t>(task) : tasks.match(id);
    return recordReport(position, id, exitStatus, lastTask, seconds);
}

const TaskRecord& RunModel::recordReport(std::optional<std::size_t> position, const std::string& id,
                                         std::int32_t exitStatus, bool lastTask, double seconds) {
    TaskRecord record;
    // Counted before reportsComplete() is asked below. A report that fits no task counts too, but
    // gets no caption, output file or launcher data.
    record.position = ++reported;
    record.id = id;
    const TaskLaunch* launched = nullptr;
    if (position) {
        running.erase(*position);
        slotWaiting.erase(*position);
        record.caption = tasks.tasks[*position].caption;
        record.outputFile = tasks.outputFile(*position);
        launched = launchOf(*position);
    }
    record.end.exitStatus = exitStatus;
    record.end.signal = signalOfExitStatus(exitStatus);
    record.end.kind = record.end.signal != 0 ? TaskEndKind::signalled : TaskEndKind::exited;
    if (launched != nullptr) {
        // The launcher's word, not the exit code: a tool that itself exits with 124 did not
        // reach a time limit.
        if (launched->timedOut && exitStatus != 0) record.end.kind = TaskEndKind::timeLimit;
        // A slot event without a start leaves 0 attempts, yet a reported task counts as at least
        // one.
        record.attempts = std::max(launched->attempts, 1U);
        record.end.marks.set(TaskMark::flaky, exitStatus == 0 && launched->attempts > 1);
        // A task's time counts from its slot, when it had to wait for one.
        record.startSeconds =
            launched->slotSeconds ? launched->slotSeconds : launched->startSeconds;
    }
    record.endSeconds = seconds;
    record.lastTask = lastTask;
    if (record.end.failed()) ++failed;
    if (lastTask) lastTaskSeen = true;
    // `reported` and `lastTaskSeen` are already up to date, so a failure in the final report cuts
    // nothing off: with 3 expected and no lastTask mark, a failed second report stops the run, a
    // failed third does not.
    if (record.end.failed() && runSettings.stopOnFailure && !reportsComplete() && !cutOff() &&
        !runnerGone) {
        ending = RunEnding::stoppedOnFailure;
    }
    all.push_back(std::move(record));
    // Observers see the model with this report included. Their reference, like the returned one,
    // points into `all` and may dangle once another record is added.
    for (RunObserver* observer : observers) observer->taskEnded(*this, all.back());
    return all.back();
}

void RunModel::launcherSaid(std::size_t task, launch::ChannelEventKind kind, unsigned attempt,
                            double seconds, std::int32_t code) {
    TaskLaunch& launched = launches[task];
    switch (kind) {
        case launch::ChannelEventKind::slot:
            launched.slotSeconds = seconds;
            // Moves the task only if it still waits. A slot event after the report, or for a task
            // without an id, must not add it to `running`, where no report would remove it.
            if (slotWaiting.erase(task) != 0) running.insert(task);
            break;
        case launch::ChannelEventKind::start:
            if (!launched.startSeconds) launched.startSeconds = seconds;
            launched.attempts = attempt;
            // Only the latest attempt counts: if attempt 1 reaches the limit and attempt 2 fails
            // by itself, the task does not end as timeLimit.
            launched.timedOut = false;
            break;
        case launch::ChannelEventKind::timeout:
            launched.timedOut = true;
            break;
        case launch::ChannelEventKind::end:
            break;
        case launch::ChannelEventKind::done:
            launched.done = true;
            launched.doneCode = code;
            break;
    }
}

const TaskLaunch* RunModel::launchOf(std::size_t task) const {
    const auto found = launches.find(task);
    return found == launches.end() ? nullptr : &found->second;
}

bool RunModel::waitsForSlot(std::size_t task) const {
    if (!runSettings.jobSlots) return false;
    const TaskLaunch* launched = launchOf(task);
    return launched == nullptr || !launched->slotSeconds;
}

void RunModel::timePassed(double seconds) {
    if (cutOff() || closedBySummary || runnerGone || !runSettings.timeoutSeconds) return;
    if (seconds >= *runSettings.timeoutSeconds) ending = RunEnding::timedOut;
}

void RunModel::interrupt(double, int kvpeerExitCode, const std::string& what) {
    // Unlike timePassed(), this still takes effect after close(), as long as the runner has not
    // ended.
    if (cutOff() || runnerGone) return;
    ending = RunEnding::interrupted;
    interruptExitCode = kvpeerExitCode;
    interruptWhat = what;
}

void RunModel::close(double seconds) {
    if (closedBySummary || runnerGone) return;
    elapsed = seconds;
    closedBySummary = true;
    for (RunObserver* observer : observers) observer->runClosed(*this);
}

void RunModel::runnerEnded(const RunnerExit& exit, double seconds) {
    if (runnerGone) return;
    // From here on timePassed(), interrupt(), close() and a failed report leave the verdict alone.
    runnerGone = true;
    // The summary's figure, when the summary came first: every reporter says the same.
    if (!elapsed) elapsed = seconds;

    std::optional<std::string> runnerMessage;
    const FailureStage* stage = nullptr;
    // A signal leaves `stage` null; otherwise the next condition also sets `stage`, which later
    // decides whether unreported tasks are recorded.
    if (exit.signal != 0) {
        runnerMessage = "KvTaskRunner was ended by signal " + std::to_string(exit.signal) + " (" +
                        exit.signalDescription + ")";
    } else if ((stage = runnerFailure(exit.exitCode)) != nullptr) {
        runnerMessage = std::string("KvTaskRunner failed at stage \"") + stage->name +
                        "\" (exit code " + std::to_string(stage->code);
        if (exit.exitCode != stage->code) {
            *runnerMessage += ", seen as " + std::to_string(exit.exitCode);
        }
        *runnerMessage += ")";
    }

    TaskEndKind unreportedAs = TaskEndKind::neverReported;
    bool recordUnreported = false;
    // A cut-off outranks the runner's own end, since stopping a run may itself make the runner end
    // abnormally.
    if (cutOff()) {
        // Why the run was cut off comes first; how the runner then ended, after it.
        const std::string why =
            ending == RunEnding::timedOut
                ? "the run timed out after " + secondsText(*runSettings.timeoutSeconds, 1) + " s"
            : ending == RunEnding::stoppedOnFailure
                ? std::string("the run stopped at its first failure (--stop-on-failure)")
                : "the run was interrupted (" + interruptWhat + ")";
        message = runnerMessage ? why + "; " + *runnerMessage : why;
        unreportedAs =
            ending == RunEnding::timedOut ? TaskEndKind::timedOut : TaskEndKind::interrupted;
        recordUnreported = true;
        // A stop on failure exits with the code for the failures reported so far; an interrupt
        // uses the code given to interrupt().
        exitCode = ending == RunEnding::timedOut ? exitcodes::kTimedOut
                   : ending == RunEnding::stoppedOnFailure
                       ? platform::exitCodeForFailedTasks(static_cast<int>(failed))
                       : interruptExitCode;
    } else if (runnerMessage) {
        ending = RunEnding::runnerFailure;
        message = runnerMessage;
        // A runner that refused its profile started no task.
        recordUnreported = stage == nullptr || (stage->stage != Stage::ProfileCheck &&
                                                stage->stage != Stage::ProfileLoad);
        exitCode = exit.exitCode;
    } else if (!reportsComplete()) {
        ending = RunEnding::runnerFailure;
        message = "the runner ended with exit code " + std::to_string(exit.exitCode) +
                  " before the run was complete";
        recordUnreported = true;
        // Never a pass: some tasks' ends are unknown.
        exitCode = exit.exitCode != 0 ? exit.exitCode : 1;
    } else {
        exitCode = exit.exitCode;
        // Done in this branch alone, because elsewhere the exit code cannot be read as a full
        // count of failed tasks.
        countWithoutIdFailures(exit.exitCode);
    }
    if (recordUnreported) {
        // These records keep position 0 and stay out of `reported`, which is how summary() derives
        // the unreported count. Observers get no taskEnded() for them and find them in records()
        // at runEnded().
        for (const std::size_t position : tasks.unmatched()) {
            TaskRecord record;
            record.id = tasks.tasks[position].id;
            record.caption = tasks.tasks[position].caption;
            record.outputFile = tasks.outputFile(position);
            record.end.kind = unreportedAs;
            record.endSeconds = *elapsed;
            all.push_back(std::move(record));
        }
    }
    for (RunObserver* observer : observers) observer->runEnded(*this);
}

void RunModel::countWithoutIdFailures(int runnerExitCode) {
    if (tasks.withoutId() == 0) return;
    // The runner's exit code counts every failed task, those it never reports among them.
    const auto counted = static_cast<std::size_t>(std::max(runnerExitCode, 0));
    // Exit code 5 with 3 failed reports leaves 2 failures without an id. The comparison keeps the
    // unsigned difference from wrapping.
    withoutIdFailed = counted > failed ? counted - failed : 0;
    // The code for the largest possible count is the cap; at the cap the true number may be
    // higher.
    withoutIdFailedAtLeast =
        runnerExitCode >= platform::exitCodeForFailedTasks(std::numeric_limits<int>::max());
    for (std::size_t position = 0; position < tasks.tasks.size(); ++position) {
        if (!tasks.tasks[position].id.empty()) continue;
        const TaskLaunch* launched = launchOf(position);
        if (launched != nullptr && launched->done && launched->doneCode != 0) {
            withoutIdFailedTasks.push_back(position);
        }
    }
    // The launchers saw more than the capped count: theirs is the better figure.
    withoutIdFailed = std::max(withoutIdFailed, withoutIdFailedTasks.size());
}

RunSummary RunModel::summary() const {
    RunSummary s;
    s.expected = expected;
    s.reported = reported;
    s.failed = failed;
    s.unreported = all.size() - reported;
    s.withoutId = tasks.withoutId();
    s.withoutIdFailed = withoutIdFailed;
    // If the count gives 2 but the launchers list 5, the figure is 5 and needs no "at least".
    s.withoutIdFailedAtLeast =
        withoutIdFailedAtLeast && withoutIdFailed > withoutIdFailedTasks.size();
    s.withoutIdFailedTasks = withoutIdFailedTasks;
    s.elapsed = elapsed.value_or(0);
    s.ending = ending;
    // Worked out at each call, so a reportFailed() after runnerEnded() still counts; a non-zero
    // code is kept.
    s.exitCode = exitCode == 0 && reportFailure ? exitcodes::kSetupFailed : exitCode;
    s.message = message;
    return s;
}

}  // namespace kv::kvpeer
