#pragma once
// What one KvPeer command line comes to, decided before anything runs: which tasks go to the
// runner, with which settings, into which report files, or that the command only lists the
// tasks or has nothing to run. A pure function of the options and of what KvPeer read for them
// (the profile, an earlier report), so that tests check every decision without a process.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/options/Options.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/run/RunModel.h"
#include "tools/kvpeer/system/ProcessRoom.h"

namespace kv::kvpeer {

// What KvPeer read before it decides.
struct PlanInputs {
    ProfileTasks profile;                      // as read (readProfileTasks), its digest with it
    std::optional<std::string> earlierReport;  // --rerun-failed's file; nullopt: none, unreadable
};

enum class PlanKind {
    run,            // hand the chosen tasks to the runner
    list,           // --list: show the chosen tasks and run nothing
    nothingChosen,  // the choice left no task: say so and run nothing
};

// The report files of the options; absent: not written.
struct ReportNames {
    std::optional<std::string> json;
    std::optional<std::string> junit;
    std::optional<std::string> trace;
    std::optional<std::string> html;

    // The names given, JSON, JUnit, trace, HTML.
    std::vector<std::string> given() const;
};

struct RunPlan {
    PlanKind kind = PlanKind::run;
    std::string profileName;  // as given on the command line
    // The chosen tasks only; `positions` says where each stands in the whole profile (from 1),
    // as the launchers name them, and `total` how many the whole profile has.
    ProfileTasks profile;
    std::vector<std::size_t> positions;
    std::size_t total = 0;
    // The chosen tasks by their positions in the whole profile, in the order they are to get
    // their job slots: with -j the runners take them in slices of this order. Profile order.
    std::vector<std::size_t> order;
    // For the runner's derived profile; its `chosen` is empty when every task runs.
    LaunchSettings launch;
    // Whether the runner reads a derived profile (a choice of tasks, or a task needs the
    // launcher) rather than the user's own.
    bool derivedProfile = false;
    RunSettings run;
    ReportNames reports;
    std::size_t outputOnFailure = 0;
    double graceSeconds = 10;
    // The live status line, when standard output is a terminal.
    bool statusOnTerminal = true;
    // Off a terminal, a progress line every so many seconds; 0: never.
    double progressEverySeconds = 0;
    // The line of a nothingChosen plan.
    std::string nothingChosenLine;
};

// The plan of `options`. Throws SelectionError when the tasks cannot be chosen (a bad
// expression; --rerun-failed without a readable report, with a profile that is not a file, or
// with the report of another profile).
RunPlan planRun(const Options& options, PlanInputs inputs);

// A run that cannot start at all, refused before anything starts: the message says why.
class RunRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How many processes (threads, as the limits count them) the plan's run starts at once without
// -j: every chosen task, with its launcher when it has one, and the runner's three threads and
// its wait tool. What the tasks start themselves is theirs and not counted, so this is the
// least the run needs.
std::size_t processesAtOnce(const RunPlan& plan);

// Throws RunRefused when a plan without -j needs more processes at once than `room` has left:
// such a run would fail to start its tasks after starting thousands of them. With -j the run
// keeps its processes bounded, and nothing is checked here (checkJobsFit, options/, checks -j).
void checkProcessRoom(const RunPlan& plan, const ProcessRoom& room);

// --list: each task of the plan with its position in the whole profile, id, tool and caption,
// then how many of the whole profile's would run.
std::string taskList(const RunPlan& plan);

}  // namespace kv::kvpeer
