// How a process's end is given as one number (an exit code, or -N for signal N), and ending a
// process by a signal, seen from its parent through waitpid.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "platform/ChildProcess.h"
#include "platform/posix/EndBySignal.h"
#include "platform/posix/WaitStatus.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::signalOfShellCode;
using platform::signalOfStatus;
using platform::statusOfWait;

// Runs `body` in a forked child (async-signal-safe calls only) and returns waitpid's status.
template <class Body>
int waitStatusOf(Body body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct EndCase {
    std::string name;
    int exitCode;  // what the child exits with, when `signal` is 0
    int signal;    // the signal that ends the child, with its default action
    int status;    // the one number for that end
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ProcessEndStatus : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProcessEndStatus, IsTheExitCodeOrTheNegativeSignal) {
    const EndCase& c = GetParam();
    const int waitStatus = waitStatusOf([&c] {
        if (c.signal == 0) ::_exit(c.exitCode);
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(c.signal, SIG_DFL);
        ::raise(c.signal);
    });
    ASSERT_NE(waitStatus, -1) << "fork failed";
    EXPECT_EQ(statusOfWait(waitStatus), c.status);
    EXPECT_EQ(signalOfStatus(c.status), c.signal);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProcessEndStatus,
                         ::testing::Values(EndCase{"exit0", 0, 0, 0}, EndCase{"exit3", 3, 0, 3},
                                           EndCase{"exit255", 255, 0, 255},
                                           EndCase{"SIGKILL", 0, SIGKILL, -9},
                                           EndCase{"SIGSEGV", 0, SIGSEGV, -11}),
                         CaseName());

TEST(ProcessEndStatus, OnlyANegativeNumberOfASignalIsOne) {
    EXPECT_EQ(signalOfStatus(-1), 1);
    EXPECT_EQ(signalOfStatus(-(NSIG - 1)), NSIG - 1);
    EXPECT_EQ(signalOfStatus(-NSIG), 0);
    EXPECT_EQ(signalOfStatus(0), 0);
    EXPECT_EQ(signalOfStatus(platform::kStillActive), 0);
}

TEST(ProcessEndStatus, AShellCodeAboveOneHundredTwentyEightIsASignal) {
    EXPECT_EQ(platform::shellCodeOfSignal(SIGINT), 130);
    EXPECT_EQ(signalOfShellCode(137), SIGKILL);
    EXPECT_EQ(signalOfShellCode(128 + NSIG - 1), NSIG - 1);
    EXPECT_EQ(signalOfShellCode(128), 0);
    EXPECT_EQ(signalOfShellCode(128 + NSIG), 0);
    EXPECT_EQ(signalOfShellCode(3), 0);
    EXPECT_EQ(signalOfShellCode(-SIGKILL), 0);
}

struct SignalCase {
    std::string name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EndProcessBySignal : public ::testing::TestWithParam<SignalCase> {};

// The process ignored the signal and blocked it, as a launcher or a runner that caught its stop
// signals may have: it still ends by that signal.
TEST_P(EndProcessBySignal, EndsByTheSignalWhateverTheProcessDidWithIt) {
    const int signal = GetParam().signal;
    const int waitStatus = waitStatusOf([signal] {
        ::signal(signal, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        platform::endProcessBySignal(signal);
    });
    ASSERT_NE(waitStatus, -1) << "fork failed";
    ASSERT_TRUE(WIFSIGNALED(waitStatus)) << "status " << waitStatus;
    EXPECT_EQ(WTERMSIG(waitStatus), signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndProcessBySignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP},
                                           SignalCase{"SIGSEGV", SIGSEGV}),
                         CaseName());

// A signal whose default is to be ignored cannot end the process: it exits as a shell would
// report that signal.
TEST(EndProcessBySignalIgnoredByDefault, ExitsWithTheShellCodeOfTheSignal) {
    const int waitStatus = waitStatusOf([] { platform::endProcessBySignal(SIGURG); });
    ASSERT_TRUE(WIFEXITED(waitStatus)) << "status " << waitStatus;
    EXPECT_EQ(WEXITSTATUS(waitStatus), 128 + SIGURG);
}

}  // namespace
}  // namespace kv::test
