// A runner whose standard output goes away (a pipe whose reader left) still ends its run in
// order, and its tasks still see SIGPIPE as the default action.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// A program started with standard streams of the test's choosing; `streams` adds the file
// actions that set them up. The destructor kills it if it still runs.
class RawProgram {
  public:
    RawProgram(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd,
               const std::function<void(posix_spawn_file_actions_t*)>& streams) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        streams(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        args.insert(args.begin(), exe.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int error = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("posix_spawn");
    }
    ~RawProgram() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    bool running() {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return !ended;
    }
    int waitStatus() const { return status; }

  private:
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

TEST(ClosedStdout, RelayedTextIntoADeadPipeDoesNotKillTheRunner) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml", kvhTaskProfile({{"a", "--sleep=300", "sleeps"}}));
    peer::PeerSegments peer(uniqueInstanceName("deadpipe"));
    // Standard output on a pipe whose read end is already closed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    RawProgram runner(
        programPath("KvTaskRunner"), {"p.xml", peer.instanceName()}, dir.path(),
        [&](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_adddup2(a, fds[1], 1); });
    ::close(fds[1]);

    const auto report = peer.takeReport(60s);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->taskId, "a");
    EXPECT_EQ(peer.putText(std::string(10000, 'x'), false, 60s), peer::PutResult::delivered);
    EXPECT_EQ(peer.putText("last", true, 60s), peer::PutResult::delivered);

    ASSERT_TRUE(waitFor([&] { return !runner.running(); }));
    ASSERT_TRUE(WIFEXITED(runner.waitStatus()))
        << "ended by signal " << WTERMSIG(runner.waitStatus());
    EXPECT_EQ(WEXITSTATUS(runner.waitStatus()), 0);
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
    RawProgram runner(programPath("KvTaskRunner"), {"p.xml"}, dir.path(),
                      [&](posix_spawn_file_actions_t* a) {
                          for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(a, fd);
                      });
    ASSERT_TRUE(waitFor([&] { return !runner.running(); }));
    ASSERT_TRUE(WIFEXITED(runner.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(runner.waitStatus()), 0);
    EXPECT_EQ(readFile(dir / "out" / "t.txt"), "hello");
    EXPECT_EQ(readFile(report),
              "stdin read: eof\nstderr write: ok\nstdin null: yes\nstderr null: yes\n"
              "open above 2:\n");
}

}  // namespace
}  // namespace kv::test
