// The runner's report handshake, with the runner side in this process and the peer in another
// (kvh_peer), so the two meet only through the shared segment.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runner/TaskRunner.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// kvh_peer started with `args` (its subcommand and NAME first), waited for until its segments
// exist.
std::unique_ptr<StartedProgram> startPeer(const std::vector<std::string>& args,
                                          const TempDir& dir) {
    auto peer = std::make_unique<StartedProgram>(programPath("kvh_peer"), args, dir.path());
    const bool ready = waitFor([&] {
        return peer->outputSoFar().find("ready\n") != std::string::npos || !peer->running();
    });
    EXPECT_TRUE(ready && peer->running()) << "kvh_peer did not get ready";
    return peer;
}

struct ReportCase {
    std::string id;
    std::int32_t exitCode;
    bool tasksStillRunning;
};

// Reports `cases` in order through a runner attached to a kvh_peer, and returns what the peer
// took, one "ID<TAB>EXITCODE<TAB>LAST" line per report.
std::string reportThroughPeer(const std::vector<ReportCase>& cases) {
    TempDir dir;
    const std::string name = uniqueInstanceName("report");
    const auto outFile = dir / "reports.txt";
    auto peer = startPeer({"reports", name, std::to_string(cases.size()), outFile.string()}, dir);
    {
        TaskRunner runner(name.c_str());
        for (const ReportCase& c : cases) {
            runner.runningTasks.clear();
            if (c.tasksStillRunning) runner.runningTasks.push_back(std::make_unique<Task>());
            runner.reportTask(c.id, c.exitCode);
        }
    }
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return readFile(outFile);
}

TEST(ControlReport, OneReportReachesThePeerWhole) {
    EXPECT_EQ(reportThroughPeer({{"build-all", 3, false}}), "build-all\t3\t1\n");
}

TEST(ControlReport, SeveralReportsInOrderWithLastTaskOnlyOnTheLast) {
    const std::string longest(259, 'x');
    EXPECT_EQ(reportThroughPeer({{"first", 0, true},
                                 {longest, -1073741819, true},
                                 {"third", 259, true},
                                 {"last", 7, false}}),
              "first\t0\t0\n" + longest + "\t-1073741819\t0\nthird\t259\t0\nlast\t7\t1\n");
}

TEST(ControlReport, AnOverlongIdIsCutToTheFieldNotOverrun) {
    // The loader refuses such ids; the runner still never writes past the 260-byte field.
    const std::string overlong = std::string(259, 'a') + "OVERFLOW";
    EXPECT_EQ(reportThroughPeer({{overlong, 5, false}}), std::string(259, 'a') + "\t5\t1\n");
}

TEST(ControlReport, AReportWaitsUntilThePeerHasTakenIt) {
    TempDir dir;
    const std::string name = uniqueInstanceName("wait");
    const auto outFile = dir / "reports.txt";
    const auto gate = dir / "gate";
    auto peer = startPeer({"reports", name, "1", outFile.string(), gate.string()}, dir);

    TaskRunner runner(name.c_str());
    std::atomic<bool> returned{false};
    std::thread reporter([&] {
        runner.reportTask("held", 42);
        returned = true;
    });
    // Once the report is in place the runner is waiting, and the peer cannot take it before
    // the gate opens: reportTask must not have returned.
    ControlRecord& record = *runner.controlRecord;
    const bool inPlace = waitFor([&] {
        SharedLock lock(record.mutex);
        return record.taskId[0] != 0;
    });
    EXPECT_TRUE(inPlace);
    EXPECT_FALSE(returned.load());

    writeFile(gate, "");
    reporter.join();
    EXPECT_TRUE(returned.load());
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outFile), "held\t42\t1\n");
    SharedLock lock(record.mutex);
    EXPECT_EQ(record.taskId[0], 0);
}

TEST(ControlReport, AnExistingLastTaskOfOneIsNotReset) {
    TempDir dir;
    const std::string name = uniqueInstanceName("last");
    const auto outFile = dir / "reports.txt";
    auto peer = startPeer({"reports", name, "1", outFile.string()}, dir);
    {
        TaskRunner runner(name.c_str());
        {
            SharedLock lock(runner.controlRecord->mutex);
            runner.controlRecord->lastTask = 1;
        }
        runner.runningTasks.push_back(std::make_unique<Task>());
        runner.reportTask("middle", 0);
        SharedLock lock(runner.controlRecord->mutex);
        EXPECT_EQ(runner.controlRecord->lastTask, 1);
    }
    const ProcessResult result = peer->finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(outFile), "middle\t0\t1\n");
}

}  // namespace
}  // namespace kv::test
