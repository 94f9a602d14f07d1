// Which tasks a run hands the runner: --select and --exclude against ids, and --rerun-failed
// from an earlier run's JSON report of the same profile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/run/TaskSelection.h"

namespace kv::test {
namespace {

using kvpeer::ProfileTask;
using kvpeer::SelectionError;

// The expected vectors below hold one flag per entry here, in this order. "unit.io" stands at 1
// and 4 and the task without an id at 2, so a change of order or a new entry means rewriting every
// vector.
const std::vector<ProfileTask> kTasks = {{"unit.core", "c", "cc"},
                                         {"unit.io", "c", "cc"},
                                         {"", "no id", "cc"},
                                         {"lint", "c", "lint"},
                                         {"unit.io", "again", "cc"}};

TEST(TaskSelection, SelectAndExcludeMatchIdsAnywhere) {
    struct Case {
        const char* name;
        // Expressions in one list add up: a task is selected if any of them is found in its id,
        // and exclude then takes away from that. With select "unit" tasks 0, 1 and 4 are in;
        // exclude "core" drops 0 and leaves 1 and 4.
        std::vector<std::string> select;
        std::vector<std::string> exclude;
        std::vector<bool> chosen;
    };
    const Case cases[] = {
        {"nothing given", {}, {}, {true, true, true, true, true}},
        // Without --select a task without an id runs as ever; with it, nothing names that task.
        {"select", {"unit"}, {}, {true, true, false, false, true}},
        {"select anchored", {"^unit\\.io$"}, {}, {false, true, false, false, true}},
        {"selects add up", {"core", "lint"}, {}, {true, false, false, true, false}},
        {"exclude", {}, {"io"}, {true, false, true, true, false}},
        {"select then exclude", {"unit"}, {"core"}, {false, true, false, false, true}},
        {"alternatives and classes",
         {"^(lint|unit\\.c[a-z]+)$"},
         {},
         {true, false, false, true, false}},
        {"select matches nothing", {"nope"}, {}, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvpeer::chooseTasks(kTasks, c.select, c.exclude), c.chosen);
    }
    // The open group in "unit(" makes the expression invalid. The error must name both the option
    // and the expression, since a command line may hold several of each.
    try {
        kvpeer::chooseTasks(kTasks, {}, {"unit("});
        FAIL() << "a bad expression was taken";
    } catch (const SelectionError& e) {
        EXPECT_TRUE(contains(e.what(), "--exclude")) << e.what();
        EXPECT_TRUE(contains(e.what(), "'unit('")) << e.what();
    }
}

TEST(TaskSelection, DigestTellsContentsApart) {
    // The whole text is pinned, prefix included, because a report's summary carries it and
    // failedInReport compares it: in another form, reports already written would no longer fit
    // their profile.
    EXPECT_EQ(kvpeer::profileDigest(""), "sha1:da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(kvpeer::profileDigest("abc"), "sha1:a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(TaskSelection, RerunFailedTakesWhatDidNotPass) {
    const std::string digest = kvpeer::profileDigest("the profile");
    const std::string summary = R"({"record":"summary","profileDigest":")" + digest + "\"}\n";
    // Builds one report line with its newline. The id is pasted in unescaped, so it must hold
    // nothing that JSON would need escaped.
    const auto report = [](const char* id, int code) {
        return R"({"record":"report","id":")" + std::string(id) + R"(","exitCode":)" +
               std::to_string(code) + "}\n";
    };
    struct Case {
        const char* name;
        std::string report;
        std::vector<bool> chosen;
    };
    // In the second case "lint" fails with 2, so 3 is chosen; the single "unit.io" report goes to
    // task 1, which leaves 4 without one and chosen too. Task 2 has no id to be reported by and is
    // never chosen.
    const Case cases[] = {
        {"every task passed",
         report("unit.core", 0) + report("unit.io", 0) + report("lint", 0) + report("unit.io", 0) +
             summary,
         {false, false, false, false, false}},
        {"one failed, one never reported",
         report("lint", 2) + report("unit.io", 0) + report("unit.core", 0) + summary,
         {false, false, false, true, true}},
        // A repeated id: its reports go to its tasks in profile order.
        {"the second of a repeated id failed",
         report("unit.core", 0) + report("unit.io", 0) + report("unit.io", -9) + report("lint", 0) +
             summary,
         {false, false, false, false, true}},
        {"cut off: unreported records and lines that are no reports",
         report("unit.core", 0) + R"({"record":"unreported","id":"unit.io"})" + "\nnot json\n" +
             summary,
         {false, true, false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvpeer::failedInReport(c.report, kTasks, digest), c.chosen);
    }
    // A report with no summary, then one with another profile's digest. Each holds a failed "lint"
    // that would otherwise be chosen, so only the missing or differing digest can cause the
    // refusal.
    for (const std::string& bad :
         {std::string(report("lint", 1)),
          report("lint", 1) + R"({"record":"summary","profileDigest":"sha1:00"})" + "\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(kvpeer::failedInReport(bad, kTasks, digest), SelectionError);
    }
}

}  // namespace
}  // namespace kv::test
