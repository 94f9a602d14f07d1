// The run loop: starting every task, watching them, the result, and the reports to a peer that
// runs in another process (kvh_peer). Then whole profiles through KvTaskRunner.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "runner/TaskRunner.h"
#include "support/Platform.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// The content of a file that another process writes, or "" while it does not exist.
std::string contentOf(const fs::path& file) {
    // The error_code overload reports a failed lookup as "not there" instead of throwing, so
    // callers can poll. The writer may be halfway through, so callers compare the whole expected
    // text or only ask whether anything has arrived.
    boost::system::error_code ec;
    return fs::exists(file, ec) ? readFile(file) : std::string();
}

// Only the executable, the parameters, the id and a caption built from the id are set here. An
// empty id is allowed and is what marks a task as not to be reported.
TaskPtr helperTask(const std::string& params, const std::string& id) {
    auto task = std::make_unique<Task>();
    task->executablePath = programPath("kvh_task");
    task->params = params;
    task->id = id;
    task->caption = "caption of " + id;
    return task;
}

// kvh_peer taking `count` reports into `outFile`, the first only once `gate` exists (when given).
std::unique_ptr<StartedProgram> startPeer(const std::string& name, int count,
                                          const fs::path& outFile, const TempDir& dir,
                                          const fs::path& gate = fs::path()) {
    // The arguments are positional, so the optional gate must stay last. An empty path means no
    // gate, and the peer then takes reports from the start.
    std::vector<std::string> args = {"reports", name, std::to_string(count), outFile.string()};
    if (!gate.empty()) args.push_back(gate.string());
    auto peer = std::make_unique<StartedProgram>(programPath("kvh_peer"), args, dir.path());
    // A peer that ended early also stops the wait, so a broken start fails at once rather than
    // after the full time limit. The tests construct the TaskRunner with the same name only after
    // this has returned.
    const bool ready = waitFor([&] {
        // "ready" ends with the platform's line end.
        return peer->outputSoFar().find("ready") != std::string::npos || !peer->running();
    });
    // `ready` is also true for a peer that has ended, so running() is asked again. EXPECT is used
    // because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(ready && peer->running()) << "kvh_peer did not get ready";
    return peer;
}

// Gives the id of the report now in the control record, or "" when none waits. The text is copied
// while the lock is held, so a test may call this while run() works on another thread. The runner
// must have been made with a name, since without one controlRecord is null.
std::string waitingReport(TaskRunner& runner) {
    SharedLock lock(runner.controlRecord->mutex);
    return runner.controlRecord->taskId;
}

bool lastTaskSet(TaskRunner& runner) {
    SharedLock lock(runner.controlRecord->mutex);
    return runner.controlRecord->lastTask != 0;
}

// Runs `runner` on another thread and waits for its result; a run that makes a report the peer
// never takes shows here as a run that does not return.
int runExpectingNoReport(TaskRunner& runner) {
    // The future from std::async blocks in its destructor until run() ends, so a stuck run has to
    // be released below before this function can return at all.
    auto result = std::async(std::launch::async, [&] { return runner.run(); });
    const bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "run did not return: it waits for a report to be taken";
    if (!returned) {
        // Plays the peer's part: an empty taskId under the lock means the report was taken, and
        // the notification wakes the waiting run. Without this get() would hang and the failure
        // above would never be shown.
        SharedLock lock(runner.controlRecord->mutex);
        runner.controlRecord->taskId[0] = 0;
        runner.controlRecord->recordTaken.notify_all();
    }
    return result.get();
}

TEST(RunLoop, CountsTheTasksThatDidNotEndWithZero) {
    TempDir dir;
    // A null name means no peer: controlRecord stays null and the run makes no reports.
    TaskRunner runner(nullptr);
    runner.workingDir = dir.path();
    runner.pendingTasks.push_back(helperTask("--exit=0", "zero"));
    runner.pendingTasks.push_back(helperTask("--exit=2", "two"));
    runner.pendingTasks.push_back(helperTask("--abort", "crash"));
    EXPECT_EQ(runner.controlRecord, nullptr);
    EXPECT_EQ(runner.run(), 2);
    EXPECT_TRUE(runner.pendingTasks.empty());
    EXPECT_TRUE(runner.runningTasks.empty());
    // A set, because the order in which the three tasks end is not fixed. The return value 2
    // counts "two" and "crash": a crash counts as one failed task, just like a nonzero exit code.
    std::set<std::pair<std::string, int>> statuses;
    for (const TaskPtr& t : runner.finishedTasks) statuses.insert({t->id, t->process.exitStatus()});
    EXPECT_EQ(statuses, (std::set<std::pair<std::string, int>>{
                            {"zero", 0}, {"two", 2}, {"crash", kAbortExitStatus}}));
}

TEST(RunLoop, NoTasksReturnsZeroWithoutAReport) {
    TempDir dir;
    const std::string name = uniqueInstanceName("notasks");
    const fs::path outFile = dir / "reports";
    const fs::path gate = dir / "gate";
    // The gate keeps the peer from taking anything during run(). A report made by mistake would
    // therefore stay in the record and block the run, which runExpectingNoReport detects.
    auto peer = startPeer(name, 1, outFile, dir, gate);
    TaskRunner runner(name.c_str());
    runner.workingDir = dir.path();
    EXPECT_EQ(runExpectingNoReport(runner), 0);
    EXPECT_FALSE(lastTaskSet(runner));

    // The peer takes one report: it must be this one, the first.
    writeFile(gate, "");
    // With no task pending or running, this report carries lastTask, hence the 1 in the third
    // column of "end\t0\t1".
    runner.reportTask("end", 0);
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outFile), "end\t0\t1\n");
}

TEST(RunLoop, ReportsEveryTaskWithAnIdAndLastTaskOnTheFinalReport) {
    TempDir dir;
    const std::string name = uniqueInstanceName("reports");
    const fs::path outFile = dir / "reports";
    auto peer = startPeer(name, 3, outFile, dir);
    int result = 0;
    {
        // The block destroys the runner before the peer's result is collected, so `result` is
        // declared outside it.
        TaskRunner runner(name.c_str());
        runner.workingDir = dir.path();
        runner.pendingTasks.push_back(helperTask("--exit=0", "zero"));
        runner.pendingTasks.push_back(helperTask("--exit=2", "two"));
        // 255 is the largest exit code that fits in one byte; it must arrive as 255 and not as a
        // negative number.
        runner.pendingTasks.push_back(helperTask("--exit=255", "high"));
        result = runner.run();
    }
    EXPECT_EQ(result, 2);
    const ProcessResult peerResult = peer->finish();
    EXPECT_EQ(peerResult.exitCode, 0) << peerResult.err;
    // The order depends on which check saw each end; the last report carries lastTask.
    std::vector<std::string> got = lines(readFile(outFile));
    ASSERT_EQ(got.size(), 3U);
    // The last two characters of a line are the tab and the lastTask digit.
    EXPECT_EQ(got.back().substr(got.back().size() - 2), "\t1");
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].substr(got[i].size() - 2), "\t0");
    }
    // Cuts the lastTask column, so "two\t2\t0" becomes "two\t2". It can go only after the checks
    // above have read it; sorting then makes the comparison independent of the order of ending.
    for (std::string& line : got) line.resize(line.size() - 2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"high\t255", "two\t2", "zero\t0"}));
}

TEST(RunLoop, AnEmptyIdIsNotReportedAndAsTheLastToEndLeavesLastTaskUnset) {
    TempDir dir;
    const std::string name = uniqueInstanceName("emptyid");
    const fs::path outFile = dir / "reports";
    const fs::path release = dir / "release";
    // The peer takes exactly one report. If the unnamed task were reported too, nobody would take
    // that report and run.get() below would not return.
    auto peer = startPeer(name, 1, outFile, dir);
    TaskRunner runner(name.c_str());
    runner.workingDir = dir.path();
    runner.pendingTasks.push_back(helperTask("--exit=0", "first"));
    runner.pendingTasks.push_back(helperTask("--waitfile=" + release.string() + " --exit=5", ""));
    auto run = std::async(std::launch::async, [&] { return runner.run(); });

    // The unnamed task is still running when the named one is reported.
    EXPECT_TRUE(waitFor([&] { return contentOf(outFile) == "first\t0\t0\n"; }));
    // Reached even when the wait above failed, because that is an EXPECT. Without the file the
    // unnamed task would keep waiting and the run would never end.
    writeFile(release, "");
    // The unnamed task's exit code 5 still counts as a failure, although it is not reported.
    EXPECT_EQ(run.get(), 1);
    // The flag was 0 in the report of "first", and the unnamed task's end makes no further report
    // that could set it.
    EXPECT_FALSE(lastTaskSet(runner));
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outFile), "first\t0\t0\n");
}

TEST(RunLoop, AStartFailureEndsTheRunAndLaterTasksNeverStart) {
    TempDir dir;
    const std::string name = uniqueInstanceName("startfail");
    const fs::path outFile = dir / "reports";
    const fs::path gate = dir / "gate";
    auto peer = startPeer(name, 1, outFile, dir, gate);
    // Held by pointer so that the test can destroy the runner midway and then look at what became
    // of its processes.
    auto runner = std::make_unique<TaskRunner>(name.c_str());
    runner->workingDir = dir.path();
    // The long sleep keeps both tasks alive past the end of the test, so if they are gone later,
    // it is the runner's destruction that ended them.
    runner->pendingTasks.push_back(
        helperTask("--pid=" + (dir / "pid1").string() + " --sleep=120000", "one"));
    runner->pendingTasks.push_back(
        helperTask("--pid=" + (dir / "pid2").string() + " --sleep=120000", "two"));
    runner->pendingTasks.push_back(helperTask("", "three"));
    runner->pendingTasks.back()->executablePath = dir / "missing";
    runner->pendingTasks.push_back(helperTask("--record=" + (dir / "rec4").string(), "four"));
    runner->pendingTasks.push_back(helperTask("--record=" + (dir / "rec5").string(), "five"));

    try {
        runner->run();
        ADD_FAILURE() << "run returned";
    } catch (const boost::process::process_error& e) {
        // Comparing error codes includes the category. ENOENT serves on Windows as well, because
        // the system error for a missing file has the same value there, 2.
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category())) << e.what();
    }
    ASSERT_EQ(runner->runningTasks.size(), 2U);
    // A task leaves pendingTasks only once it has started, so the failed "three" is still at the
    // front, followed by "four" and "five".
    ASSERT_EQ(runner->pendingTasks.size(), 3U);
    EXPECT_EQ(runner->pendingTasks.front()->id, "three");
    EXPECT_FALSE(runner->pendingTasks.front()->process.valid());
    EXPECT_TRUE(runner->finishedTasks.empty());
    EXPECT_EQ(waitingReport(*runner), "");

    // Nothing was reported before: the peer's first report is this one.
    writeFile(gate, "");
    // Two tasks are running and three are pending, so this report goes out with lastTask 0, unlike
    // the same call in NoTasksReturnsZeroWithoutAReport.
    runner->reportTask("end", 0);
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outFile), "end\t0\t0\n");

    // The children write their pid files some time after they start. Destroying the runner earlier
    // could end them before that, and std::stol would throw on the empty text.
    ASSERT_TRUE(waitFor(
        [&] { return !contentOf(dir / "pid1").empty() && !contentOf(dir / "pid2").empty(); }));
    runner.reset();
    for (const char* file : {"pid1", "pid2"}) {
        EXPECT_TRUE(processGone(std::stol(readFile(dir / file))))
            << file << ": still there after the runner went";
    }
    EXPECT_FALSE(fs::exists(dir / "rec4"));
    EXPECT_FALSE(fs::exists(dir / "rec5"));
}

TEST(RunLoop, TasksSeenEndedInOneCheckAreReportedInStartOrder) {
    TempDir dir;
    const std::string name = uniqueInstanceName("order");
    const fs::path outFile = dir / "reports";
    const fs::path gate = dir / "gate";
    auto peer = startPeer(name, 3, outFile, dir, gate);
    TaskRunner runner(name.c_str());
    runner.workingDir = dir.path();
    // Builds a task that announces itself in pid-<id>, stays until go-<id> exists and then exits
    // with `code`. For ("a", 1) the files are pid-a and go-a and the exit code is 1.
    const auto waitingTask = [&](const std::string& id, int code) {
        return helperTask("--pid=" + (dir / ("pid-" + id)).string() + " --waitfile=" +
                              (dir / ("go-" + id)).string() + " --exit=" + std::to_string(code),
                          id);
    };
    // Ends at once, and its report then holds the runner, since the gated peer does not take it
    // yet. That gives the test time to end the other two between two checks.
    runner.pendingTasks.push_back(helperTask("--exit=0", "first"));
    runner.pendingTasks.push_back(waitingTask("a", 1));
    runner.pendingTasks.push_back(waitingTask("b", 2));
    auto run = std::async(std::launch::async, [&] { return runner.run(); });

    // While the runner waits for the peer to take the first report, b ends and then a.
    ASSERT_TRUE(waitFor([&] { return waitingReport(runner) == "first"; }));
    ASSERT_TRUE(waitFor([&] { return !contentOf(dir / "pid-a").empty(); }));
    ASSERT_TRUE(waitFor([&] { return !contentOf(dir / "pid-b").empty(); }));
    writeFile(dir / "go-b", "");
    // The end of b must be certain before a is released; otherwise the two could end in start
    // order and the test would prove nothing.
    ASSERT_TRUE(waitFor([&] { return childEnded(std::stol(readFile(dir / "pid-b"))); }));
    writeFile(dir / "go-a", "");
    ASSERT_TRUE(waitFor([&] { return childEnded(std::stol(readFile(dir / "pid-a"))); }));
    // Opened only after both have ended, so the runner's next check finds them together.
    writeFile(gate, "");

    EXPECT_EQ(run.get(), 2);
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Although a ended last, b carries lastTask: the flag follows the order of the reports, not of
    // the ends.
    EXPECT_EQ(readFile(outFile), "first\t0\t0\na\t1\t0\nb\t2\t1\n");
}

// Whole profiles through KvTaskRunner, started in a directory of its own.
class RunnerProgram : public ::testing::Test {
  protected:
    RunnerProgram() {
        fs::create_directories(dir / "tools");
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "out");
        // The same tool once under a relative path and once under a bare name, both found only
        // from the runner's directory.
        fs::copy_file(programPath("kvh_task"), dir / "tools" / helperName());
        fs::copy_file(programPath("kvh_task"), dir / helperName());
        // An empty file exists but cannot be run, so starting it fails differently from starting a
        // missing one.
        writeFile(dir / "not-a-program", "");
    }

    // Taken from the real path, so it keeps whatever ending the platform gives to programs.
    static std::string helperName() { return programPath("kvh_task").filename().string(); }

    ProcessResult runProfile(const std::string& project) {
        std::string xml = R"(<BuildSet><Environments><Environment><Tools>
              <Tool Name="rel" Path="tools/{HELPER}"/>
              <Tool Name="bare" Path="{HELPER}"/>
              <Tool Name="bad" Path="not-a-program"/>
            </Tools></Environment></Environments>)" +
                          project + "</BuildSet>";
        // Replaced only after `project` has been joined in, so the tests can use {HELPER} and
        // {DIR} in their own part as well. The path goes in as plain text, without XML escaping.
        boost::replace_all(xml, "{HELPER}", helperName());
        boost::replace_all(xml, "{DIR}", dir.path().string());
        writeFile(dir / "profile.xml", xml);
        // The program runs in `dir`, which is what makes the relative profile name and tool paths
        // resolve.
        return runProgram(programPath("KvTaskRunner"), {"profile.xml"}, dir.path());
    }

    TempDir dir;
};

TEST_F(RunnerProgram, RunsTheProfileAndReturnsTheCountOfFailedTasks) {
    const ProcessResult result = runProfile(R"(
        <Project StdoutFilenameSuffix=".txt" OutputDir="out" WorkingDir="work">
          <Task Tool="rel" Id="t1" Caption="first &quot;one&quot;"
                Params="--record={DIR}/record --stdio={DIR}/stdio --out=hello"/>
          <Task Tool="bare" Id="t2" Caption="second" Params="--out=bare --exit=2"/>
          <Task Tool="rel" Id="t3" Caption="third" Params="--abort"/>
        </Project>)");
    // Two tasks failed, t2 with exit code 2 and t3 by aborting; the count of them is the runner's
    // exit code, not any task's own code.
    EXPECT_EQ(result.exitCode, exitCodeAsSeen(2)) << result.out;
    EXPECT_EQ(result.out, "");
    // A task's standard error does not reach the runner's.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(dir / "out" / "t1.txt"), "hello");
    EXPECT_EQ(readFile(dir / "out" / "t2.txt"), "bare");
    EXPECT_EQ(readFile(dir / "out" / "t3.txt"), "");

    const std::string record = readFile(dir / "record");
    // Each field ends with a zero byte: working directory, program name as the profile spells it,
    // the parameters, and the caption as the last argument. The caption stays one argument despite
    // its space and quotes. The directory is canonical because a process sees its current
    // directory with links resolved. '\0' is appended as a char, since inside a literal it would
    // cut the text short.
    const std::string expected = fs::canonical(dir / "work").string() + '\0' + "tools/" +
                                 helperName() + '\0' + "--record=" + dir.path().string() +
                                 "/record" + '\0' + "--stdio=" + dir.path().string() + "/stdio" +
                                 '\0' + "--out=hello" + '\0' + "first \"one\"" + '\0';
    EXPECT_EQ(record, expected);
    EXPECT_EQ(readFile(dir / "stdio"), kTaskStdioReport);
}

// The runner's line for a task that cannot start: the library's text for the system's error
// (Windows: ERROR_DIRECTORY or ERROR_BAD_EXE_FORMAT here).
std::string startFailure(int windowsCode, int posixCode) {
    // The Windows text of the library begins with a space. The message itself is asked from the
    // system, so the expectation holds whatever wording the system uses.
    return (kWindows ? " CreateProcess failed: " : "posix_spawn failed: ") +
           std::system_category().message(kWindows ? windowsCode : posixCode) + "\n";
}

TEST_F(RunnerProgram, ATaskThatCannotStartIsATaskExecutionError) {
    writeFile(dir / "a-file", "");
    struct Case {
        const char* name;
        std::string project;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"working directory is a file",
         R"(<Project WorkingDir="a-file"><Task Tool="rel" Id="t" Caption="c" Params=""/></Project>)",
         failurePrefix(Stage::TaskRun) + startFailure(267, ENOTDIR)},
        {"tool is not a program",
         R"(<Project WorkingDir="work"><Task Tool="bad" Id="t" Caption="c" Params=""/></Project>)",
         failurePrefix(Stage::TaskRun) + startFailure(193, EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites profile.xml in the same directory, so the cases need no setup of
        // their own.
        const ProcessResult result = runProfile(c.project);
        // A task that cannot start gives the stage's own exit code rather than a count of failed
        // tasks, and the message goes to standard output.
        EXPECT_EQ(result.exitCode, failureExit(Stage::TaskRun));
        EXPECT_EQ(result.out, c.line);
    }
}

}  // namespace
}  // namespace kv::test
