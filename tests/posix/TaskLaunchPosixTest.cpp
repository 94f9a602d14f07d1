// Starting one task on POSIX: signals, the PATH lookup, the descriptors a task gets, and the
// reaping of what ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <string>

#include "platform/ChildProcess.h"
#include "runner/TaskLaunch.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::StreamTarget;

TEST(TaskLaunch, ASignalGivesTheNegativeSignalNumber) {
    TempDir dir;
    EXPECT_EQ(runToEnd(helperLine("--signal=" + std::to_string(SIGKILL)), dir.path()), -SIGKILL);
    EXPECT_EQ(runToEnd(helperLine("--signal=" + std::to_string(SIGTERM)), dir.path()), -SIGTERM);
    EXPECT_EQ(runToEnd(helperLine("--abort"), dir.path()), -SIGABRT);
}

TEST(TaskLaunch, ABareNameIsLookedUpOnPath) {
    TempDir dir;
    ASSERT_FALSE(fs::exists(fs::current_path() / "sh"));
    EXPECT_EQ(runToEnd(R"(sh -c "exit 7")", dir.path()), 7);
}

TEST(TaskLaunch, StandardInputAndErrorAreTheNullDeviceAndNothingElseIsInherited) {
    TempDir dir;
    // Descriptors of the caller that are not close-on-exec must not reach the task either.
    const int plain = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT, 0644);
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_GE(plain, 0);
    const fs::path report = dir / "stdio";
    const int status = runToEnd(helperLine("--stdio=" + report.string()), dir.path(),
                                StreamTarget::file(dir / "out"));
    ::close(plain);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(report),
              "stdin read: eof\nstderr write: ok\nstdin null: yes\nstderr null: yes\n"
              "open above 2:\n");
}

TEST(TaskLaunch, AFailedStartLeavesNoChildBehind) {
    TempDir dir;
    for (const fs::path& startDir : {dir.path(), dir / "missing"}) {
        EXPECT_THROW(ChildProcess(composeTaskCommandLine(startDir / "missing", "", "c"), startDir,
                                  StreamTarget::nullDevice()),
                     boost::process::process_error);
    }
    EXPECT_THROW(ChildProcess("", dir.path(), StreamTarget::nullDevice()),
                 boost::process::process_error);
    // No child of this test has ended unreaped (and none should be running).
    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((waited == -1 && errno == ECHILD) || (waited == 0 && info.si_pid == 0));
}

TEST(TaskLaunch, DestroyingARunningChildKillsAndReapsIt) {
    TempDir dir;
    const fs::path pidFile = dir / "pid";
    pid_t pid = 0;
    {
        ChildProcess child(helperLine("--pid=" + pidFile.string() + " --sleep=120000"), dir.path(),
                           StreamTarget::nullDevice());
        ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile) && !readFile(pidFile).empty(); }));
        pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
        std::error_code ec;
        ASSERT_TRUE(child.running(ec));
    }
    // Reaped: not even a zombie is left to signal.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kv::test
