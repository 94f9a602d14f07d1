// KvPeer's controls of which tasks run and for how long the run goes on, end to end: --list,
// --select and --exclude, --rerun-failed from an earlier JSON report, --stop-on-failure. None
// of them needs the launcher, so they work on every platform.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// Each test gets its own temporary directory holding a profile made from kTasks and an empty out
// folder. Tests judge a run by its exit code, its text, and the output files and reports it leaves
// there.
class KvPeerControls : public ::testing::Test {
  protected:
    // The body may use dir and kTasks although they are declared further down: all members are
    // initialised before it runs.
    KvPeerControls() {
        fs::create_directory(dir / "out");
        writeFile(dir / "KvProfile.xml", kvhTaskProfile(kTasks));
    }

    // Puts the instance name and --no-status ahead of the test's own arguments, so the profile
    // path stays last. The run starts in dir, which lets tests use bare names such as first.json
    // for the profile and the reports.
    ProcessResult runPeer(std::vector<std::string> args) {
        args.insert(args.begin(), {"--instance", instance, "--no-status"});
        return runProgram(programPath("KvPeer"), args, dir.path());
    }

    // The ids whose output file the run wrote, in profile order.
    std::vector<std::string> ran() const {
        std::vector<std::string> ids;
        for (const auto& task : kTasks) {
            // A task without an id is passed over, so this result cannot tell whether such a task
            // ran. Files of earlier runs count too: a test that runs KvPeer more than once must
            // empty the out folder in between.
            if (!task.id.empty() && fs::exists(dir / "out" / (task.id + ".txt"))) {
                ids.push_back(task.id);
            }
        }
        return ids;
    }

    // The records of a JSON report file.
    std::vector<boost::json::object> records(const std::string& name) const {
        std::vector<boost::json::object> all;
        // One JSON object stands on each line, with the summary last, which is why tests take
        // back() for it. A line that is not an object throws and so fails the test.
        for (const auto& line : lines(readFile(dir / name))) {
            all.push_back(boost::json::parse(line).as_object());
        }
        return all;
    }

    // unit.io is the only task that fails. The third has no id, so it holds a position in the
    // profile but cannot be matched by one.
    const std::vector<ProfileTaskEntry> kTasks = {
        {"unit.core", "--out=c", "Core unit tests"},
        {"unit.io", "--out=i --exit=3", "IO unit tests"},
        {"", "--out=n", "No id"},
        {"lint", "--out=l", "Lint"},
    };
    TempDir dir;
    // Unique to each test, so that anySegmentExists(instance) speaks only of segments this test's
    // own runs could have left behind.
    std::string instance = uniqueInstanceName("controls");
};

TEST_F(KvPeerControls, ListShowsWhatWouldRunAndRunsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The id column is as wide as the longest id listed: unit.io is padded to the nine characters
    // of unit.core in the full list, but not when listed alone. In the second case ^unit keeps
    // positions 1 and 2 and core then drops 1, leaving the line numbered [2].
    const Case cases[] = {
        {"every task",
         {},
         {"[1] unit.core  task  Core unit tests", "[2] unit.io    task  IO unit tests",
          "[3] -          task  No id", "[4] lint       task  Lint", "4 of 4 tasks would run"}},
        {"selected, positions kept",
         {"--select", "^unit", "--exclude", "core"},
         {"[2] unit.io  task  IO unit tests", "1 of 4 tasks would run"}},
        {"excluded only: the task without an id stays",
         {"--exclude=unit"},
         {"[3] -     task  No id", "[4] lint  task  Lint", "2 of 4 tasks would run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--list", "KvProfile.xml"});
        const ProcessResult r = runPeer(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(lines(r.out), c.lines);
        // No output file may appear in any case, so the folder needs no emptying between them.
        EXPECT_EQ(ran(), std::vector<std::string>{});
    }
    // A profile that cannot be read has nothing to list: the message says why.
    const ProcessResult r = runPeer({"--list", "missing.xml"});
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_TRUE(contains(r.err, "KvPeer: --list: cannot read missing.xml: ")) << r.err;
    EXPECT_FALSE(anySegmentExists(instance));
}

TEST_F(KvPeerControls, OnlyTheChosenTasksRun) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> ran;
        int exitCode;
        const char* summary;
    };
    // Several selects add up: a task matching either one is chosen. With only an exclude, the task
    // without an id stays chosen as well, yet neither ran() nor the summary's 2 reported tasks
    // includes it.
    const Case cases[] = {
        {"two selects",
         {"--select", "core", "--select=lint"},
         {"unit.core", "lint"},
         0,
         "Summary: 2 tasks reported, 0 failed"},
        {"exclude",
         {"--exclude", "^unit\\.io$"},
         {"unit.core", "lint"},
         0,
         "Summary: 2 tasks reported, 0 failed"},
        {"select the failing one",
         {"--select", "io"},
         {"unit.io"},
         1,
         "Summary: 1 task reported, 1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the last case would still find the files of unit.core and lint from the
        // case before.
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        std::vector<std::string> args = c.args;
        args.push_back("KvProfile.xml");
        const ProcessResult r = runPeer(args);
        // The exit code is the number of failed tasks, not a task's own code: unit.io exits with 3
        // and the run with 1.
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(ran(), c.ran);
        EXPECT_TRUE(contains(r.out, c.summary)) << r.out;
        EXPECT_TRUE(contains(r.out, ": " + std::to_string(c.ran.size()) + " task")) << r.out;
    }
    // Choosing nothing is a success, while a pattern that cannot be compiled is refused with 2.
    const ProcessResult none = runPeer({"--select", "nothing-matches", "KvProfile.xml"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(contains(none.out, "KvPeer: no task is chosen")) << none.out;
    const ProcessResult bad = runPeer({"--select", "(", "KvProfile.xml"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(contains(bad.err, "option '--select': '(' is not a regular expression")) << bad.err;
    EXPECT_FALSE(anySegmentExists(instance));
}

// A rerun of a filtered run, and a rerun of that rerun, run only what failed in the run they
// read: the tasks it did not choose are not taken for never reported, so reruns narrow.
TEST_F(KvPeerControls, RerunsOfAFilteredRunNarrow) {
    // Replaces the fixture's profile. Task c would fail if it ran, so a rerun that wrongly took it
    // up would show in both the files and the exit code.
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"a", "--out=a --exit=3", "Always fails"},
                              {"b", "--out=b --fail-once=b.once", "Fails the first time"},
                              {"c", "--out=c --exit=4", "Not chosen"},
                              {"d", "--out=d", "Passes"}}));
    // Stands in for ran(), which knows only the ids of kTasks. It also empties the folder after
    // looking, so each call shows just the latest run.
    const auto ranNow = [&] {
        std::vector<std::string> ids;
        for (const char* id : {"a", "b", "c", "d"}) {
            if (fs::exists(dir / "out" / (std::string(id) + ".txt"))) ids.push_back(id);
        }
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        return ids;
    };
    ProcessResult r = runPeer({"--select", "^[abd]$", "--json", "first.json", "KvProfile.xml"});
    // Two failures, a and b. A refused command line also gives 2, so the check of the files below
    // is what proves that the tasks ran.
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"a", "b", "d"}));

    r = runPeer({"--rerun-failed", "first.json", "--json", "second.json", "KvProfile.xml"});
    // Task b passes this time, so only a is left as failed for the third run to pick up.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(ranNow(), (std::vector<std::string>{"a", "b"}));

    r = runPeer({"--rerun-failed", "second.json", "--json", "third.json", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(ranNow(), std::vector<std::string>{"a"});
    EXPECT_TRUE(contains(r.out, ": 1 task, 1 with an id")) << r.out;
    // Positions count from 1 in the whole profile, and a is the first task.
    EXPECT_EQ(records("third.json").back().at("chosen"), boost::json::parse("[1]"));
}

TEST_F(KvPeerControls, RerunFailedRunsWhatFailedInTheEarlierReportOfTheSameProfile) {
    // The first run: unit.io fails.
    ProcessResult r = runPeer({"--json", "first.json", "KvProfile.xml"});
    // Everything below reads first.json, so there is no point in going on without the expected
    // failure.
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    const boost::json::object summary = records("first.json").back();
    EXPECT_EQ(summary.at("profile").as_string(), "KvProfile.xml");
    EXPECT_EQ(std::string(summary.at("profileDigest").as_string()).substr(0, 5), "sha1:");

    // The rerun runs it alone, and its report may replace the one it read.
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    // The same file is read and written, so the old report has to be read before the new one
    // replaces it.
    r = runPeer({"--rerun-failed", "first.json", "--json", "first.json", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(ran(), std::vector<std::string>{"unit.io"});
    // One record for unit.io and one for the summary.
    EXPECT_EQ(records("first.json").size(), 2u);

    // Once it passes, nothing is left to rerun.
    std::vector<ProfileTaskEntry> fixed = kTasks;
    // Dropping --exit=3 makes unit.io pass. It also changes the profile's content under the same
    // file name, which is what gets first.json refused at the end.
    fixed[1].params = "--out=i";
    writeFile(dir / "KvProfile.xml", kvhTaskProfile(fixed));
    r = runPeer({"--json", "second.json", "KvProfile.xml"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    r = runPeer({"--rerun-failed", "second.json", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.out, "KvPeer: nothing to rerun: every task passed in second.json"))
        << r.out;
    EXPECT_EQ(ran(), std::vector<std::string>{});

    // A report of the profile as it was before is refused.
    r = runPeer({"--rerun-failed", "first.json", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "the report is of another profile")) << r.err;
    r = runPeer({"--rerun-failed", "missing.json", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(contains(r.err, "cannot read missing.json")) << r.err;
    // The folder was last emptied before the rerun with nothing to do, so this covers both refused
    // reruns.
    EXPECT_EQ(ran(), std::vector<std::string>{});
    EXPECT_FALSE(anySegmentExists(instance));
}

// The first failed report ends the run as --timeout does; the others are recorded as
// interrupted, and the exit code counts the failed tasks.
TEST_F(KvPeerControls, StopOnFailureEndsTheRunAtTheFirstFailedReport) {
    // The test never creates the file that the second task waits for, so only the stop can end
    // that task.
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"fails", "--exit=4", "Fails at once"},
                              {"waits", "--pid=waits.pid --waitfile=never", "Waits forever"}}));
    const ProcessResult r = runPeer({"--stop-on-failure", "--grace", "30", "--json", "r.json",
                                     "--junit", "r.xml", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Summary: 1 task reported, 1 failed")) << r.out;
    EXPECT_TRUE(contains(r.out, "stopped on failure, 1 task not reported")) << r.out;
    EXPECT_TRUE(contains(r.out, "  STOPPED ")) << r.out;
    const auto all = records("r.json");
    // In order: the report of the failed task, the unreported task, and the summary.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].at("record").as_string(), "unreported");
    EXPECT_EQ(all[1].at("status").as_string(), "interrupted");
    EXPECT_EQ(all[2].at("end").as_string(), "stopped on failure");
    // The interrupted task is not counted as failed, so the code is 1 and not 2.
    EXPECT_EQ(all[2].at("exitCode").to_number<int>(), 1);
    EXPECT_TRUE(contains(readFile(dir / "r.xml"), "message=\"interrupted\""))
        << readFile(dir / "r.xml");
    EXPECT_FALSE(anySegmentExists(instance));
}

}  // namespace
}  // namespace kv::test
