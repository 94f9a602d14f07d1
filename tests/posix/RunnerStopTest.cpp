// The runner asked to stop (SIGTERM) wherever it waits: it passes the request on to what it
// started, lets that end, and ends by the signal, its segments' reader closed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "support/KvPeerSupport.h"
#include "support/Platform.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"
#include "support/posix/Processes.h"

namespace kv::test {
namespace {

struct Case {
    const char* name;
    const char* taskParams;  // nullptr: no task
    bool withPeer;           // an instance whose peer never takes a report nor ends the text
    bool holdTool;           // the wait tool waits until it is told to stop
    // Whether the runner has reached the wait the case is about.
    std::function<bool(const fs::path& dir, peer::PeerSegments* peer)> waiting;
};

TEST(RunnerStop, WhereverItWaitsTheRunnerPassesTheRequestOnAndEndsByIt) {
    const std::vector<Case> cases = {
        {"the run loop, a task cleaning up", "--trap=15 --pid=task.pid --cleanup=500:cleaned.txt",
         false, false,
         [](const fs::path& dir, peer::PeerSegments*) { return fs::exists(dir / "task.pid"); }},
        {"a report the peer does not take", "--exit=0", true, false,
         [](const fs::path&, peer::PeerSegments* peer) {
             return static_cast<volatile char*>(peer->control().taskId)[0] != 0;
         }},
        {"the wait tool", "--exit=0", true, true,
         [](const fs::path& dir, peer::PeerSegments* peer) {
             // The report taken lets the run end and the hand-off start.
             peer->takeReport(std::chrono::milliseconds(10));
             return fs::exists(dir / "wait-pid.txt") && !readFile(dir / "wait-pid.txt").empty();
         }},
        {"the peer's last block", nullptr, true, false,
         [](const fs::path& dir, peer::PeerSegments*) {
             return fs::exists(dir / "wait-record.txt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::copy_file(programPath("KvTaskRunner"),
                      dir.path() / programPath("KvTaskRunner").filename());
        fs::copy_file(programPath("kvh_recording_wait"), dir / "KvTestWait.exe");
        if (c.holdTool) writeFile(dir / "wait-hold.txt", "");
        std::vector<ProfileTaskEntry> tasks;
        if (c.taskParams != nullptr) tasks.push_back({"t", c.taskParams, "A task"});
        writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
        fs::create_directory(dir / "out");
        const std::string instance = uniqueInstanceName("runner-stop");
        std::unique_ptr<peer::PeerSegments> peer;
        if (c.withPeer) peer = std::make_unique<peer::PeerSegments>(instance);
        std::vector<std::string> args = {"KvProfile.xml"};
        if (c.withPeer) args.push_back(instance);

        platform::LaunchOptions options;
        options.startDir = dir.path();
        options.in = platform::StreamTarget::nullDevice();
        options.out = platform::StreamTarget::file(dir / "runner.out");
        platform::ChildProcess runner(dir.path() / programPath("KvTaskRunner").filename(), args,
                                      options);
        ASSERT_TRUE(waitFor([&] { return c.waiting(dir.path(), peer.get()); }));

        ASSERT_EQ(::kill(static_cast<pid_t>(runner.id()), SIGTERM), 0);
        ASSERT_TRUE(waitFor([&] {
            std::error_code ec;
            return !runner.running(ec);
        }));
        EXPECT_EQ(runner.exitStatus(), -SIGTERM);
        EXPECT_EQ(readFile(dir / "runner.out"), "") << "a stop is no failure";
        if (c.taskParams != nullptr && fs::exists(dir / "task.pid")) {
            EXPECT_EQ(readFile(dir / "cleaned.txt"), std::to_string(SIGTERM));
        }
        if (peer) {
            EXPECT_EQ(readerClosedByte(*peer), 1);
        }
        // A held wait tool was passed the request and ended by it (it does not catch it).
        if (c.holdTool) {
            const pid_t tool = static_cast<pid_t>(std::stol(readFile(dir / "wait-pid.txt")));
            EXPECT_NE(::kill(tool, 0), 0) << "wait tool " << tool << " still runs";
            if (::kill(tool, 0) == 0) ::kill(tool, SIGKILL);
        }
    }
}

// A stop reaches every process that a running task started, through the task's process group:
// each gets the request and the time to clean up, even after the task itself has ended, and what
// ignores it is killed once the grace is over. What a task that had already ended left running
// is left alone.
TEST(RunnerStop, ReachesEveryProcessOfARunningTaskAndLeavesAnEndedTasksLeftoversAlone) {
    TempDir dir;
    KilledAtEnd leftovers;
    const std::string kvh = programPath("kvh_task").string();
    writeShellProfile(
        dir.path(),
        {{"family", kvh + " --trap=15 --pid=child.pid --cleanup=500:child.txt &\n" + "sh -c '" +
                        kvh +
                        " --trap=15 --pid=grandchild.pid --cleanup=500:grandchild.txt & wait' &\n" +
                        kvh + " --ignore=15 --pid=stubborn.pid --sleep=600000 &\n" + "wait\n"},
         {"leaver", kvh + " --pid=left.pid --sleep=600000 &\n"}});
    const std::string instance = uniqueInstanceName("runner-family");
    peer::PeerSegments peer(instance);
    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(dir / "runner.out");
    platform::ChildProcess runner(programPath("KvTaskRunner"), {"KvProfile.xml", instance},
                                  options);
    const pid_t child = leftovers.add(pidFrom(dir / "child.pid"));
    const pid_t grandchild = leftovers.add(pidFrom(dir / "grandchild.pid"));
    const pid_t stubborn = leftovers.add(pidFrom(dir / "stubborn.pid"));
    const pid_t left = leftovers.add(pidFrom(dir / "left.pid"));
    ASSERT_TRUE(child > 0 && grandchild > 0 && stubborn > 0 && left > 0);
    // The leaver has ended and been reported.
    ASSERT_TRUE(waitFor([&] {
        const auto report = peer.takeReport(std::chrono::milliseconds(10));
        return report && report->taskId == "leaver";
    }));

    ASSERT_EQ(::kill(static_cast<pid_t>(runner.id()), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !runner.running(ec);
    }));
    EXPECT_EQ(runner.exitStatus(), -SIGTERM);
    // The runner waited for them, past the shell's own end.
    EXPECT_EQ(readFile(dir / "child.txt"), std::to_string(SIGTERM));
    EXPECT_EQ(readFile(dir / "grandchild.txt"), std::to_string(SIGTERM));
    EXPECT_TRUE(processGone(stubborn)) << "killed after the grace";
    EXPECT_FALSE(processGone(left)) << "an ended task's leftover";
}

}  // namespace
}  // namespace kv::test
