// A runner whose standard output goes away (a pipe whose reader left) still ends its run in
// order, and its tasks still see SIGPIPE as the default action.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "support/posix/Processes.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

bool running(platform::ChildProcess& process) {
    std::error_code ec;
    return process.running(ec);
}

TEST(ClosedStdout, RelayedTextIntoADeadPipeDoesNotKillTheRunner) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml", kvhTaskProfile({{"a", "--sleep=300", "sleeps"}}));
    peer::PeerSegments peer(uniqueInstanceName("deadpipe"));
    // Standard output on a named pipe whose only reader leaves once the runner has started.
    const fs::path pipe = dir / "stdout.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    platform::ChildProcess runner = startRunner(
        {"p.xml", peer.instanceName()}, dir.path(), platform::StreamTarget::nullDevice(),
        platform::StreamTarget::file(pipe), platform::StreamTarget::nullDevice());
    ::close(reader);

    const auto report = peer.takeReport(60s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->taskId, "a");
    EXPECT_EQ(peer.putText(std::string(10000, 'x'), false, 60s), peer::PutResult::delivered);
    EXPECT_EQ(peer.putText("last", true, 60s), peer::PutResult::delivered);

    ASSERT_TRUE(waitFor([&] { return !running(runner); }));
    EXPECT_EQ(runner.exitStatus(), 0) << "a negative status is the signal that ended it";
    EXPECT_TRUE(peer.readerClosed());
}

TEST(ClosedStdout, TasksGetTheDefaultSigpipeBack) {
    // The runner ignores SIGPIPE for itself; a task that raises it must still end by it.
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml",
              kvhTaskProfile({{"", "--signal=" + std::to_string(SIGPIPE) + " --exit=0", "pipe"}}));
    const ProcessResult r = runProgram(programPath("KvTaskRunner"), {"p.xml"}, dir.path());
    EXPECT_EQ(r.exitCode, 1) << "the task must count as failed";
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST(ClosedStreams, ARunnerStartedWithoutStandardStreamsStillGivesTasksTheirOwn) {
    // Started with descriptors 0, 1 and 2 closed, the runner's own files land on them; the task
    // must still get the null device on 0 and 2 and its output file on 1.
    TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path report = dir / "stdio";
    writeFile(dir / "p.xml",
              kvhTaskProfile({{"t", "--out=hello --stdio=" + report.string(), "streams"}}));
    platform::ChildProcess runner =
        startRunner({"p.xml"}, dir.path(), platform::StreamTarget::closed(),
                    platform::StreamTarget::closed(), platform::StreamTarget::closed());
    ASSERT_TRUE(waitFor([&] { return !running(runner); }));
    EXPECT_EQ(runner.exitStatus(), 0);
    EXPECT_EQ(readFile(dir / "out" / "t.txt"), "hello");
    EXPECT_EQ(readFile(report),
              "stdin read: eof\nstderr write: ok\nstdin null: yes\nstderr null: yes\n"
              "open above 2:\n");
}

}  // namespace
}  // namespace kv::test
