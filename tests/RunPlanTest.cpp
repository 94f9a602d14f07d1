// What a KvPeer command line comes to before anything runs: each case is {arguments, what KvPeer
// read} -> {kind of plan, the chosen tasks' positions, the derived profile, the settings}.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/options/Options.h"
#include "tools/kvpeer/plan/RunPlan.h"
#include "tools/kvpeer/run/TaskSelection.h"

namespace kv::test {
namespace {

using namespace kvpeer;

// Never parsed as a profile here: the tests use it just to compute a digest, and the tasks come
// from fourTasks().
const std::string kProfileText = "<the profile's bytes>";

// unit.core, unit.io, a task without an id, lint.
ProfileTasks fourTasks() {
    // The order fixes the positions 1 to 4 that the cases expect, so a new task belongs at the
    // end. The digest is left out, for inputsOf() to fill in. The third task has no id, yet it
    // still takes position 3.
    ProfileTasks profile;
    profile.readable = true;
    profile.tasks = {{"unit.core", "Core unit tests", "core-tool"},
                     {"unit.io", "IO unit tests", "io"},
                     {"", "No id", "tool"},
                     {"lint", "Lint", "lint"}};
    return profile;
}

// An earlier run's JSON report of this profile in which `failed` failed and the rest passed.
std::string earlierReport(const std::vector<std::string>& failed) {
    std::string text;
    // The task without an id has no record in the report.
    for (const char* id : {"unit.core", "unit.io", "lint"}) {
        const bool fails = std::find(failed.begin(), failed.end(), id) != failed.end();
        text += R"({"record":"report","id":")" + std::string(id) + R"(","exitCode":)" +
                (fails ? "1" : "0") + "}\n";
    }
    // The digest ties the report to kProfileText. A rerun is accepted when inputsOf() is given the
    // same bytes, and the case with an edited profile gives it others.
    return text + R"({"record":"summary","profileDigest":")" + profileDigest(kProfileText) +
           "\"}\n";
}

// What KvPeer read: `profile`, whose bytes were `profileText` (nullopt: not a regular file), and
// the earlier report.
PlanInputs inputsOf(ProfileTasks profile, const std::optional<std::string>& profileText,
                    std::optional<std::string> report) {
    // Without text the digest keeps its default, which is how a profile that is not a regular file
    // looks to the plan.
    if (profileText) profile.digest = profileDigest(*profileText);
    return {std::move(profile), std::move(report)};
}

RunPlan plan(std::vector<std::string> args, std::optional<std::string> report = std::nullopt) {
    // The profile goes last, so cases list options alone. An option that needs a value must bring
    // it along, or this name would stand in the value's place.
    args.push_back("p.xml");
    return planRun(parseOptions(args), inputsOf(fourTasks(), kProfileText, std::move(report)));
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> report;  // --rerun-failed's file as read
    PlanKind kind;
    // Counted from 1 in the whole profile, so a chosen task keeps its number whatever is left out
    // before it.
    std::vector<std::size_t> positions;
    bool derivedProfile;
    std::string nothingChosenLine;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of the bytes of
// the struct. It has to stay in the namespace of ChoiceCase to be found.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class RunPlanChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RunPlanChoice, ChoosesTheTasksAndWhatTheCommandDoes) {
    const ChoiceCase& c = GetParam();
    const RunPlan p = plan(c.args, c.report);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.positions, c.positions);
    // The plan's profile is cut down to the chosen tasks, while total still counts the whole
    // profile.
    EXPECT_EQ(p.profile.tasks.size(), c.positions.size());
    EXPECT_EQ(p.total, 4u);
    EXPECT_EQ(p.derivedProfile, c.derivedProfile);
    // The derived profile is told the same choice, by position from 0 in the whole profile.
    if (!p.launch.chosen.empty()) {
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < p.launch.chosen.size(); ++i) {
            // The index runs from 0 and positions from 1. With unit.io alone chosen, the flags are
            // {false, true, false, false} and give {2}.
            if (p.launch.chosen[i]) chosen.push_back(i + 1);
        }
        EXPECT_EQ(chosen, c.positions);
    }
    EXPECT_EQ(p.nothingChosenLine, c.nothingChosenLine);
}

// "^unit" selects 1 and 2, and excluding "core" leaves 2. With --exclude alone, the task without
// an id stays in. --retries drops no task but still needs a derived profile. An empty choice is an
// error line for a run, yet still a list with --list. A rerun is narrowed by --select: {2, 4}
// failed, "unit" matches {1, 2}, so 2 remains. When nothing failed, the line names the earlier
// report and not the selection.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunPlanChoice,
    ::testing::Values(
        ChoiceCase{"every_task", {}, std::nullopt, PlanKind::run, {1, 2, 3, 4}, false, ""},
        ChoiceCase{"selected_positions_kept",
                   {"--select", "^unit", "--exclude", "core"},
                   std::nullopt,
                   PlanKind::run,
                   {2},
                   true,
                   ""},
        ChoiceCase{"excluded_only_keeps_the_task_without_an_id",
                   {"--exclude=unit"},
                   std::nullopt,
                   PlanKind::run,
                   {3, 4},
                   true,
                   ""},
        ChoiceCase{"a_control_derives_the_profile_of_every_task",
                   {"--retries", "1"},
                   std::nullopt,
                   PlanKind::run,
                   {1, 2, 3, 4},
                   true,
                   ""},
        ChoiceCase{"list_of_the_chosen",
                   {"--list", "--select", "lint"},
                   std::nullopt,
                   PlanKind::list,
                   {4},
                   true,
                   ""},
        ChoiceCase{"list_of_none_is_still_a_list",
                   {"--list", "--select", "nothing"},
                   std::nullopt,
                   PlanKind::list,
                   {},
                   true,
                   ""},
        ChoiceCase{"nothing_selected",
                   {"--select", "nothing"},
                   std::nullopt,
                   PlanKind::nothingChosen,
                   {},
                   true,
                   "KvPeer: no task is chosen"},
        ChoiceCase{"rerun_the_failed",
                   {"--rerun-failed", "first.json"},
                   earlierReport({"unit.io", "lint"}),
                   PlanKind::run,
                   {2, 4},
                   true,
                   ""},
        ChoiceCase{"rerun_within_the_selection",
                   {"--rerun-failed", "first.json", "--select", "unit"},
                   earlierReport({"unit.io", "lint"}),
                   PlanKind::run,
                   {2},
                   true,
                   ""},
        ChoiceCase{"nothing_to_rerun",
                   {"--rerun-failed", "first.json"},
                   earlierReport({}),
                   PlanKind::nothingChosen,
                   {},
                   true,
                   "KvPeer: nothing to rerun: every task passed in first.json"}),
    CaseName());

TEST(RunPlan, ATaskChoiceThatCannotBeMadeIsASelectionError) {
    // A report of nullopt stands for a file that could not be read, and a profileText of nullopt
    // for a profile that is not a regular file. In the last case the report has the digest of
    // kProfileText while the profile's bytes are others, so the two digests differ.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> report;
        std::optional<std::string> profileText;
        // Just a part of the message is compared, so the rest of its wording may change.
        const char* message;
    } cases[] = {
        {"bad expression", {"--select", "("}, std::nullopt, kProfileText, "--select"},
        {"earlier report unreadable",
         {"--rerun-failed", "gone.json"},
         std::nullopt,
         kProfileText,
         "option '--rerun-failed': cannot read gone.json"},
        {"profile not a file",
         {"--rerun-failed", "first.json"},
         earlierReport({"lint"}),
         std::nullopt,
         "option '--rerun-failed': the profile p.xml is not a file KvPeer can read"},
        {"report of another profile",
         {"--rerun-failed", "first.json"},
         earlierReport({"lint"}),
         std::string("an edited profile"),
         "digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("p.xml");
        try {
            // Nothing but SelectionError is caught below. Another exception leaves the test body
            // and fails the test, so the type is checked as well as the message.
            planRun(parseOptions(args), inputsOf(fourTasks(), c.profileText, c.report));
            ADD_FAILURE() << "no SelectionError";
        } catch (const SelectionError& e) {
            EXPECT_TRUE(contains(e.what(), c.message)) << e.what();
        }
    }
}

TEST(RunPlan, CarriesTheSettingsOfTheRunTheLoopAndTheReports) {
    const RunPlan p = plan({"--timeout", "5", "--stop-on-failure", "-j", "2", "--grace", "3",
                            "--no-status", "--progress-every", "0", "--output-on-failure=7",
                            "--html", "r.html", "--json", "r.json", "--task-timeout", "4"});
    EXPECT_EQ(p.kind, PlanKind::run);
    EXPECT_EQ(p.profileName, "p.xml");
    EXPECT_EQ(p.run.suiteName, "p.xml");
    EXPECT_EQ(p.run.profileDigest, profileDigest(kProfileText));
    EXPECT_EQ(p.run.timeoutSeconds, 5.0);
    EXPECT_TRUE(p.run.stopOnFailure);
    EXPECT_TRUE(p.run.jobSlots);
    // -j reaches the plan twice: as a flag for the run that job slots are in use, and as their
    // number for the launcher.
    EXPECT_EQ(p.launch.jobs, 2u);
    EXPECT_EQ(p.launch.taskTimeout, 4.0);
    EXPECT_EQ(p.launch.grace, 3.0);
    // Empty means that no choice was made and every task runs, not that none does. The
    // --task-timeout given here changes nothing about that.
    EXPECT_TRUE(p.launch.chosen.empty());
    // One --grace sets two values, the launcher's and the plan's own, and both must be 3.
    EXPECT_EQ(p.graceSeconds, 3.0);
    EXPECT_FALSE(p.statusOnTerminal);
    EXPECT_EQ(p.progressEverySeconds, 0.0);
    EXPECT_EQ(p.outputOnFailure, 7u);
    // JSON, JUnit, trace, HTML: the order in which a killed KvPeer's litter is looked for.
    EXPECT_EQ(p.reports.given(), (std::vector<std::string>{"r.json", "r.html"}));
    EXPECT_FALSE(p.reports.junit);

    const RunPlan defaults = plan({});
    EXPECT_TRUE(defaults.statusOnTerminal);
    EXPECT_EQ(defaults.progressEverySeconds, 30.0);
    EXPECT_FALSE(defaults.run.timeoutSeconds);
    EXPECT_FALSE(defaults.run.jobSlots);
    EXPECT_TRUE(defaults.reports.given().empty());
    // A profile that is not a regular file has no digest to record.
    const RunPlan piped = planRun(parseOptions({"p.xml"}), inputsOf(fourTasks(), std::nullopt, {}));
    EXPECT_EQ(piped.run.profileDigest, "");
}

// Columns fit the widest id and tool of the chosen tasks; positions stay those of the whole
// profile, and a control character in a caption is shown escaped.
TEST(RunPlan, TaskListLinesUpTheChosenTasks) {
    ProfileTasks profile = fourTasks();
    // ESC [2J is the terminal sequence that clears the screen. Printed raw, a caption could wipe
    // the list it appears in.
    profile.tasks[3].caption = "Lint\x1b[2J";
    // Leaves out unit.core, which has the longest id and the longest tool name. The columns below
    // are narrower than those two would make them: 7 characters for unit.io and 4 for tool and
    // lint.
    const RunPlan p = planRun(parseOptions({"--exclude", "core", "p.xml"}),
                              inputsOf(profile, kProfileText, std::nullopt));
    // A missing id is shown as "-", so the line keeps its columns.
    EXPECT_EQ(taskList(p),
              "[2] unit.io  io    IO unit tests\n"
              "[3] -        tool  No id\n"
              "[4] lint     lint  Lint\\x1b[2J\n"
              "3 of 4 tasks would run\n");
}

// A run that needs more processes at once than the user has room for is refused before it
// starts: {arguments, the room} -> refused or not. Four tasks need 8 processes alone (the runner's
// three threads and its wait tool beside them), 12 with a launcher each; -j bounds the run.
TEST(RunPlan, ARunWithoutJobSlotsNeedsRoomForEveryTaskAtOnce) {
    struct RoomCase {
        std::vector<std::string> args;
        std::vector<ProcessLimit> limits;
        bool refused;
    };
    // A limit gives its name, its maximum and what is in use. 100 less 92 leaves 8, just enough
    // for four tasks, and 93 leaves 7. With two limits the tightest decides: 20 less 13 is 7,
    // though the other has 100 free. --retries gives every task a launcher, so 12 are needed: 88
    // in use fits and 89 does not. With -j 2 even a room of 1 is not refused by this check;
    // checkJobsFit is the one that weighs -j.
    const std::vector<RoomCase> cases = {
        {{}, {}, false},
        {{}, {{"RLIMIT_NPROC", 100, 92}}, false},
        {{}, {{"RLIMIT_NPROC", 100, 93}}, true},
        {{}, {{"RLIMIT_NPROC", 100, 0}, {"the pids cgroup", 20, 13}}, true},
        {{"--retries", "1"}, {{"free process numbers", 100, 88}}, false},
        {{"--retries", "1"}, {{"free process numbers", 100, 89}}, true},
        {{"-j", "2"}, {{"RLIMIT_NPROC", 5, 4}}, false},
    };
    for (const RoomCase& c : cases) {
        const RunPlan p = plan(c.args);
        ProcessRoom room;
        room.limits = c.limits;
        if (!c.refused) {
            EXPECT_NO_THROW(checkProcessRoom(p, room)) << room.figures();
            continue;
        }
        try {
            checkProcessRoom(p, room);
            ADD_FAILURE() << "not refused: " << room.figures();
        } catch (const RunRefused& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(" processes at once (4 tasks)"), std::string::npos) << message;
            // room() yields an optional, and reading it needs at least one known limit. Every
            // refused case lists one.
            EXPECT_NE(message.find("room for " + std::to_string(*room.room()) + " (" +
                                   room.figures() + "); -j N runs N tasks at a time"),
                      std::string::npos)
                << message;
        }
    }
}

struct JobsFitCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<ProcessLimit> limits;
    // The open-file limit of each process; nullopt when it is not known, and then it refuses
    // nothing.
    std::optional<std::size_t> openFiles;
    const char* refusal;  // nullptr: -j fits
};

void PrintTo(const JobsFitCase& c, std::ostream* os) { *os << c.name; }

class JobsFit : public ::testing::TestWithParam<JobsFitCase> {};

// -j N fits when the 2N + 64 processes of its run fit the tightest limit and each process may
// open what it needs; the refusal names the values that would fit and every limit.
TEST_P(JobsFit, RefusesWhatTheRoomCannotHold) {
    const JobsFitCase& c = GetParam();
    // The arguments are parsed just as the case gives them, with no profile appended, since this
    // check needs the options alone.
    const Options options = parseOptions(c.args);
    ProcessRoom room;
    room.limits = c.limits;
    if (c.refusal == nullptr) {
        EXPECT_NO_THROW(checkJobsFit(options, room, c.openFiles));
        return;
    }
    try {
        checkJobsFit(options, room, c.openFiles);
        ADD_FAILURE() << "not refused";
    } catch (const UsageError& e) {
        // The whole text is compared, including the option as typed and the highest number that
        // would fit.
        EXPECT_EQ(std::string(e.what()), c.refusal);
    }
}

const ProcessLimit kUserLimit{"RLIMIT_NPROC", 4096, 3996};  // room for 100
// Leaves room for 32268, so the largest N is (32268 - 64) / 2 = 16102.
const ProcessLimit kNumbers{"free process numbers", 32768, 500};

// With room for 100, -j 18 needs 2 * 18 + 64 = 100 and fits, while 19 needs 102. one_too_many
// gives the limits in the other order, and the message still names the tightest first. A room of
// 60 is below the fixed 64, so the highest value offered is 0 and not a negative number. Without
// -j, or with 0, even full limits and no open files refuse nothing. 32 open files are enough and
// 31 are not.
INSTANTIATE_TEST_SUITE_P(
    Table, JobsFit,
    ::testing::Values(
        JobsFitCase{"no_limit_known", {"-j", "65535"}, {}, std::nullopt, nullptr},
        JobsFitCase{"no_jobs", {"p.xml"}, {{"RLIMIT_NPROC", 10, 10}}, 0, nullptr},
        JobsFitCase{"jobs_0_is_every_task", {"-j0"}, {{"RLIMIT_NPROC", 10, 10}}, 0, nullptr},
        JobsFitCase{"fits_exactly", {"-j", "18"}, {kUserLimit, kNumbers}, 32, nullptr},
        JobsFitCase{"one_too_many",
                    {"-j", "19"},
                    {kNumbers, kUserLimit},
                    1024,
                    "option '-j' needs a whole number from 0 to 18 here, not '19': with N job "
                    "slots a run may hold 2N + 64 processes, and there is room for 100 "
                    "(RLIMIT_NPROC 4096 less 3996 in use, free process numbers 32768 less 500 in "
                    "use)"},
        JobsFitCase{"as_typed",
                    {"--jobs=65535"},
                    {kNumbers},
                    std::nullopt,
                    "option '--jobs' needs a whole number from 0 to 16102 here, not '65535': "
                    "with N job slots a run may hold 2N + 64 processes, and there is room for "
                    "32268 (free process numbers 32768 less 500 in use)"},
        JobsFitCase{"no_room_for_one_slot",
                    {"-j1"},
                    {{"the pids cgroup", 100, 40}},
                    std::nullopt,
                    "option '-j' needs a whole number from 0 to 0 here, not '1': with N job "
                    "slots a run may hold 2N + 64 processes, and there is room for 60 (the pids "
                    "cgroup 100 less 40 in use)"},
        JobsFitCase{"too_few_open_files",
                    {"-j", "2"},
                    {},
                    31,
                    "option '-j' needs 32 open files in each process of the run, and "
                    "RLIMIT_NOFILE allows 31"}),
    CaseName());

}  // namespace
}  // namespace kv::test
