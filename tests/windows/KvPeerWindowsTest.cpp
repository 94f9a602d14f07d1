// KvPeer on Windows: the options that need the launcher (POSIX signals, process groups,
// inherited descriptors; srun) refused, each named in the message; the run's job, which takes
// every process of the run with it however KvPeer or the runner is ended; report files that
// survive a process the run leaves behind. KvPeer's output goes to files throughout: with a pipe,
// Wine was seen to end the tasks together with KvPeer, which would hide a task left running.

#include <gtest/gtest.h>
#include <windows.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <string>
#include <vector>

#include "segments/SegmentName.h"
#include "support/KvPeerSupport.h"
#include "support/Platform.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

TEST(KvPeerWindows, OptionsThatNeedTheLauncherAreRefusedAsABadCommandLine) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* option;
    };
    const Case cases[] = {
        {{"--slurm"}, "--slurm"},
        {{"--slurm=--partition=ci", "KvProfile.xml"}, "--slurm"},
        {{"-j", "4"}, "-j"},
        {{"--jobs=2"}, "-j"},
        {{"--task-timeout", "5"}, "--task-timeout"},
        {{"--retries", "1"}, "--retries"},
        {{"--capture-stderr"}, "--capture-stderr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ProcessResult r = runProgram(programPath("KvPeer"), c.args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.err, std::string("KvPeer: option '") + c.option +
                                        "' is available on POSIX systems only"))
            << r.err;
    }
    // -j 0 is every task at once, as without it: past the command line, --list finds no profile.
    const ProcessResult r = runProgram(programPath("KvPeer"), {"-j", "0", "--list"}, dir.path());
    EXPECT_TRUE(contains(r.err, "KvPeer: --list: cannot read KvProfile.xml")) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was run";
}

// The process id a file holds once a task has written it there.
long pidFrom(const fs::path& file) {
    EXPECT_TRUE(waitFor([&] { return fs::exists(file) && !readFile(file).empty(); })) << file;
    return fs::exists(file) ? std::stol(readFile(file)) : 0;
}

class KvPeerJob : public ::testing::Test {
  protected:
    KvPeerJob() {
        fs::create_directory(dir / "out");
        writeFile(dir / "KvProfile.xml",
                  kvhTaskProfile({{"long", "--pid=long.pid --sleep=600000", "Ten minutes"}}));
    }
    ~KvPeerJob() override {
        // What a failed test left behind, and the segments of a KvPeer that was ended.
        for (const char* file : {"long.pid", "runner.pid"}) {
            boost::system::error_code ec;
            if (fs::exists(dir / file, ec)) endProcess(std::stol(readFile(dir / file)));
        }
        for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
            boost::interprocess::shared_memory_object::remove(
                segmentName(instance, suffix).c_str());
        }
    }

    TempDir dir;
    std::string instance = uniqueInstanceName("job");
};

TEST_F(KvPeerJob, KvPeerEndedFromOutsideTakesTheRunnerAndItsTasksWithIt) {
    StartedProgram peer(programPath("KvPeer"), {"--instance", instance, "KvProfile.xml"},
                        dir.path());
    const long task = pidFrom(dir / "long.pid");
    const long runner = parentOf(task);
    ASSERT_NE(runner, 0);
    writeFile(dir / "runner.pid", std::to_string(runner));
    endProcess(peer.id());
    EXPECT_TRUE(waitFor([&] { return processGone(task) && processGone(runner); }))
        << "task " << task << ", runner " << runner;
}

TEST_F(KvPeerJob, ARunnerEndedFromOutsideTakesItsTasksWithIt) {
    for (const unsigned exitCode : {0u, 1u}) {
        SCOPED_TRACE("runner ended with exit code " + std::to_string(exitCode));
        fs::remove(dir / "long.pid");
        StartedProgram peer(programPath("KvPeer"),
                            {"--instance", instance + std::to_string(exitCode), "KvProfile.xml"},
                            dir.path());
        const long task = pidFrom(dir / "long.pid");
        const long runner = parentOf(task);
        ASSERT_NE(runner, 0);
        endProcess(runner, exitCode);
        EXPECT_TRUE(waitFor([&] { return processGone(task); })) << "task " << task;
        const ProcessResult r = peer.finish();
        EXPECT_NE(r.exitCode, -999) << "KvPeer ended: " << r.out << r.err;
        EXPECT_FALSE(anySegmentExists(instance + std::to_string(exitCode)));
    }
}

// Under Wine a SIGINT to KvPeer's own process arrives as Ctrl-C, also without a console (these
// tests have none): the runner is asked to stop through its event, ends its tasks and KvPeer
// writes every report, then ends as a console program ended by Ctrl-C.
TEST_F(KvPeerJob, AnInterruptWithoutAConsoleEndsTheRunAndWritesTheReports) {
    // Wine starts Unix programs too; on Windows itself there is nothing to send a signal with.
    if (!fs::exists("Z:\\bin\\sh")) GTEST_SKIP() << "needs Wine's Unix side";
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                              {"long", "--pid=long.pid --sleep=600000", "Ten minutes"}}));
    StartedProgram peer(programPath("KvPeer"),
                        {"--instance", instance, "--json", "r.json", "--junit", "j.xml", "--trace",
                         "t.json", "--html", "r.html", "KvProfile.xml"},
                        dir.path());
    const long task = pidFrom(dir / "long.pid");
    ASSERT_TRUE(waitFor([&] { return contains(peer.outputSoFar(), " quick "); }));
    // KvPeer's Unix process, by its command line, which the instance name makes unique.
    // Wine cannot give a Unix program's exit code: the end of KvPeer below tells.
    runProgram("Z:\\bin\\sh",
               {"-c", "for p in $(pgrep -f -- 'KvPeer.exe --instance " + instance +
                          " '); do kill -INT $p; done"},
               dir.path());

    const ProcessResult r = peer.finish();
    EXPECT_EQ(static_cast<unsigned>(r.exitCode), 0xC000013Au) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "; interrupted, ")) << r.out;
    EXPECT_TRUE(processGone(task)) << "task " << task;
    EXPECT_FALSE(anySegmentExists(instance));
    expectRecordsOfACutOffRun(dir, "interrupted", "interrupted", 0);
}

// A task that leaves a process running (a build server) which inherits all it can: after a
// normal end that process runs on, and the report files are complete and in place: KvPeer's and
// the runner's handles never reached it.
TEST_F(KvPeerJob, AProcessLeftRunningAfterANormalEndKeepsNoReportFileOpen) {
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"server", "--spawn=--pid=server.pid,--sleep=600000 --exit=0",
                               "Leaves a server running"}}));
    const ProcessResult r = runProgram(
        programPath("KvPeer"),
        {"--instance", instance, "--json", "r.json", "--junit", "j.xml", "KvProfile.xml"},
        dir.path());
    const long server = pidFrom(dir / "server.pid");
    writeFile(dir / "long.pid", std::to_string(server));  // ended by the fixture
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "r.json"));
    EXPECT_TRUE(fs::exists(dir / "j.xml"));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
    EXPECT_FALSE(processGone(server)) << "a normal end ends nothing the run left running";
}

}  // namespace
}  // namespace kv::test
