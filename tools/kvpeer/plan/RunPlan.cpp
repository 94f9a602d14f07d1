/*
 * Turns the parsed options and the already read profile into one RunPlan, and words what follows
 * from it. planRun settles which tasks are chosen, moves the profile into the plan, narrows it to
 * those tasks, and then copies the settings for the launchers, the run and the reports. An empty
 * choice vector stands for the whole profile; a filled one is indexed by a task's place in the
 * profile as read. The functions after planRun work on the finished plan, whose tasks and
 * positions run in parallel and must keep equal length.
 */
#include "tools/kvpeer/plan/RunPlan.h"

#include <algorithm>
#include <utility>

#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/run/TaskSelection.h"

namespace kv::kvpeer {

namespace {

// Which tasks go to the runner (by position; empty: every task), by --select, --exclude and
// --rerun-failed.
std::vector<bool> chosenTasks(const Options& options, const PlanInputs& inputs) {
    std::vector<bool> chosen;
    if (!options.select.empty() || !options.exclude.empty()) {
        chosen = chooseTasks(inputs.profile.tasks, options.select, options.exclude);
    }
    if (options.rerunFailed) {
        if (!inputs.earlierReport) {
            throw SelectionError("option '--rerun-failed': cannot read " + *options.rerunFailed);
        }
        // The earlier report is tied to the profile by digest, and readProfileTasks gives none for
        // anything but a regular file, so a piped profile ends here.
        if (!inputs.profile.digest) {
            throw SelectionError("option '--rerun-failed': the profile " + options.profile +
                                 " is not a file KvPeer can read");
        }
        chosen = bothChosen(chosen, failedInReport(*inputs.earlierReport, inputs.profile.tasks,
                                                   *inputs.profile.digest));
    }
    return chosen;
}

}  // namespace

std::vector<std::string> ReportNames::given() const {
    std::vector<std::string> names;
    for (const auto* name : {&json, &junit, &trace, &html}) {
        if (*name) names.push_back(**name);
    }
    return names;
}

RunPlan planRun(const Options& options, PlanInputs inputs) {
    RunPlan plan;
    plan.profileName = options.profile;
    plan.total = inputs.profile.tasks.size();
    // Has to come before the move below, since the choice is made against the tasks still held in
    // inputs.profile.
    const std::vector<bool> chosen = chosenTasks(options, inputs);
    plan.profile = std::move(inputs.profile);
    // With five tasks of which the second and fifth are chosen, the profile keeps two tasks and
    // positions becomes {2, 5}; total, taken earlier, stays 5.
    plan.positions = plan.profile.keepChosen(chosen);
    plan.order = plan.positions;
    // Asked first, so that --list with a choice that leaves no task still prints a list, one that
    // ends in "0 of" the total.
    if (options.list) {
        plan.kind = PlanKind::list;
    } else if (!chosen.empty() && plan.profile.tasks.empty()) {
        // Needs a choice: without one, a profile that is empty or unreadable stays a run, and the
        // runner gets to report it.
        plan.kind = PlanKind::nothingChosen;
        plan.nothingChosenLine =
            options.rerunFailed
                ? "KvPeer: nothing to rerun: every task passed in " + *options.rerunFailed
                : std::string("KvPeer: no task is chosen");
    }

    plan.launch.chosen = chosen;
    plan.launch.slurm = options.slurm;
    plan.launch.jobs = options.jobs;
    plan.launch.taskTimeout = options.taskTimeoutSeconds;
    plan.launch.retries = options.retries;
    plan.launch.captureStderr = options.captureStderr;
    plan.launch.grace = options.graceSeconds;
    // With job slots a run's processes stay bounded whatever the profile's size: its tasks go to
    // runners of consecutive slices.
    plan.launch.slices = options.jobs != 0;
    plan.derivedProfile = !chosen.empty() || plan.launch.needsLauncher();

    plan.run.suiteName = options.profile;
    if (plan.profile.digest) plan.run.profileDigest = *plan.profile.digest;
    plan.run.timeoutSeconds = options.timeoutSeconds;
    plan.run.stopOnFailure = options.stopOnFailure;
    plan.run.jobSlots = options.jobs != 0;
    if (!chosen.empty()) plan.run.chosenPositions = plan.positions;

    plan.reports = {options.jsonFile, options.junitFile, options.traceFile, options.htmlFile};
    plan.outputOnFailure = options.outputOnFailure;
    plan.graceSeconds = options.graceSeconds;
    plan.statusOnTerminal = !options.noStatus;
    // A negative interval becomes 0 as well, which means no progress lines.
    plan.progressEverySeconds = options.progressEverySeconds > 0 ? options.progressEverySeconds : 0;
    return plan;
}

std::string taskList(const RunPlan& plan) {
    const ProfileTasks& profile = plan.profile;
    // At least 1, the width of the dash that stands in for an empty id.
    std::size_t idWidth = 1;
    std::size_t toolWidth = 0;
    for (const auto& task : profile.tasks) {
        idWidth = std::max(idWidth, displayWidth(terminalSafe(task.id)));
        toolWidth = std::max(toolWidth, displayWidth(terminalSafe(task.tool)));
    }
    // The digits of the largest position plus two brackets: 120 tasks give 5, so "[7]" is padded
    // to the width of "[120]".
    const std::size_t positionWidth = std::to_string(plan.total).size() + 2;
    std::string text;
    for (std::size_t i = 0; i < profile.tasks.size(); ++i) {
        const ProfileTask& task = profile.tasks[i];
        std::string line = padRight("[" + std::to_string(plan.positions[i]) + "]", positionWidth) +
                           " " + padRight(task.id.empty() ? "-" : terminalSafe(task.id), idWidth) +
                           "  " + padRight(terminalSafe(task.tool), toolWidth) + "  " +
                           terminalSafe(task.caption);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text + std::to_string(profile.tasks.size()) + " of " + plural(plan.total, "task") +
           " would run\n";
}

std::size_t processesAtOnce(const RunPlan& plan) {
    // The runner's main thread with the relay's reader and writer, and the wait tool after it.
    constexpr std::size_t kRunnerProcesses = 4;
    const std::size_t perTask = plan.launch.needsLauncher() ? 2 : 1;
    // 100 tasks with launchers give 100 * 2 + 4 = 204, without launchers 104.
    return plan.profile.tasks.size() * perTask + kRunnerProcesses;
}

void checkProcessRoom(const RunPlan& plan, const ProcessRoom& room) {
    if (plan.launch.jobs != 0) return;
    const std::optional<std::size_t> free = room.room();
    const std::size_t needed = processesAtOnce(plan);
    // An unknown room refuses nothing, and a run that needs exactly what is left still passes.
    if (!free || needed <= *free) return;
    throw RunRefused("the run would start " + std::to_string(needed) + " processes at once (" +
                     plural(plan.profile.tasks.size(), "task") +
                     "), more than this user can start now: room for " + std::to_string(*free) +
                     " (" + room.figures() + "); -j N runs N tasks at a time");
}

}  // namespace kv::kvpeer
