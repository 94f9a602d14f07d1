// What launch options do on POSIX: a process group of its own, the parent-death signal, the
// descriptors a child gets, and how a failed start reports itself, on both ways of starting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::LaunchOptions;
using platform::StreamTarget;

// A field of /proc/PID/status ("SigIgn", ...).
std::string statusField(long pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return "";
}

bool ignores(long pid, int signal) {
    const unsigned long long mask = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
    return (mask >> (signal - 1)) & 1U;
}

// Starts kvh_task that writes its pid to a file and then sleeps; returns once it runs its own
// program.
ChildProcess startSleeper(const TempDir& dir, const LaunchOptions& options) {
    const fs::path pidFile = dir / "pid";
    fs::remove(pidFile);
    ChildProcess child(programPath("kvh_task"), {"--pid=" + pidFile.string(), "--sleep=600000"},
                       options);
    EXPECT_TRUE(waitFor([&] { return fs::exists(pidFile) && !readFile(pidFile).empty(); }));
    return child;
}

TEST(LaunchGroup, OwnGroupLeadsItAndIgnoresSigttouOtherwiseTheCallersGroup) {
    TempDir dir;
    for (const bool ownGroup : {false, true}) {
        SCOPED_TRACE(ownGroup ? "own group" : "caller's group");
        LaunchOptions options;
        options.ownProcessGroup = ownGroup;
        ChildProcess child = startSleeper(dir, options);
        const auto pid = static_cast<pid_t>(child.id());
        EXPECT_EQ(::getpgid(pid), ownGroup ? pid : ::getpgrp());
        EXPECT_EQ(ignores(pid, SIGTTOU), ownGroup);
        EXPECT_FALSE(ignores(pid, SIGPIPE));
    }
}

TEST(LaunchParentDeath, ChildGetsTheSignalWhenTheStartingThreadEnds) {
    TempDir dir;
    LaunchOptions options;
    options.parentDeathSignal = SIGKILL;
    ChildProcess child;
    std::thread starter([&] { child = startSleeper(dir, options); });
    starter.join();
    ASSERT_TRUE(child.valid());
    // Well before the ten minutes it would sleep.
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !child.running(ec);
    }));
    EXPECT_EQ(child.exitStatus(), -SIGKILL);
}

struct StartWay {
    const char* name;
    bool ownProcessGroup;  // the forked start; otherwise posix_spawn
};

void PrintTo(const StartWay& w, std::ostream* os) { *os << w.name; }

class LaunchWays : public ::testing::TestWithParam<StartWay> {
  protected:
    LaunchOptions options() const {
        LaunchOptions o;
        o.startDir = dir.path();
        o.ownProcessGroup = GetParam().ownProcessGroup;
        return o;
    }
    TempDir dir;
};

TEST_P(LaunchWays, ChildGetsOnlyItsStandardStreams) {
    // Descriptors of the caller that are not close-on-exec must not reach the child either.
    const int plain = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(plain, 0);
    LaunchOptions o = options();
    o.in = StreamTarget::nullDevice();
    o.err = StreamTarget::nullDevice();
    ChildProcess child(programPath("kvh_task"), {"--stdio=" + (dir / "report").string()}, o);
    child.wait();
    ::close(plain);
    EXPECT_EQ(child.exitStatus(), 0);
    EXPECT_EQ(readFile(dir / "report"),
              "stdin read: eof\nstderr write: ok\nstdin null: yes\nstderr null: yes\n"
              "open above 2:\n");
}

TEST_P(LaunchWays, FailedStartCarriesTheSystemErrorAndLeavesNoChild) {
    const fs::path notExecutable = dir / "plain.txt";
    writeFile(notExecutable, "text");
    struct Failure {
        fs::path program;
        fs::path startDir;
        int error;
    };
    const Failure failures[] = {
        {dir / "missing", dir.path(), ENOENT},
        {notExecutable, dir.path(), EACCES},
        {programPath("kvh_task"), dir / "missing", ENOENT},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.program.string() + " in " + f.startDir.string());
        LaunchOptions o = options();
        o.startDir = f.startDir;
        try {
            ChildProcess child(f.program, {}, o);
            ADD_FAILURE() << "started";
        } catch (const boost::process::process_error& e) {
            EXPECT_EQ(e.code().value(), f.error) << e.what();
        }
    }
    // No child of this test has ended unreaped (and none should be running).
    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((waited == -1 && errno == ECHILD) || (waited == 0 && info.si_pid == 0));
}

INSTANTIATE_TEST_SUITE_P(Ways, LaunchWays,
                         ::testing::Values(StartWay{"spawned", false},
                                           StartWay{"forked_for_own_group", true}),
                         CaseName());

}  // namespace
}  // namespace kv::test
