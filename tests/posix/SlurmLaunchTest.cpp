// KvSlurmLaunch without a cluster: a stand-in srun on PATH records what the launcher hands it.
// The launcher's own options come first and the user's after them (so that those may override
// them), the command follows "--" untouched, srun's standard error reaches standard output, and
// srun's end is the launcher's, a task ended by a signal ending the launcher by it. The tests
// against a real cluster are in tests/slurm/.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kv::test {
namespace {

TEST(SlurmLaunch, HandsSrunItsOptionsThenTheCommandAndEndsAsSrunEnds) {
    struct Case {
        const char* name;
        std::string message;  // what the stand-in writes to its standard error
        std::string srunEnd;  // the stand-in's last line
        int exitCode;         // the launcher's (-N: ended by signal N)
    };
    const Case cases[] = {
        {"task succeeds", "", "exit 0", 0},
        {"task fails", "srun: error: node1: task 0: Exited with exit code 3\n", "exit 3", 3},
        {"task ended by a signal", "srun: error: node1: task 0: Killed\n", "exit 137", -SIGKILL},
        {"task exited with 128 + 9 itself",
         "srun: error: node1: task 0: Exited with exit code 137\n", "exit 137", 137},
        {"allocation refused", "srun: error: Unable to allocate resources: Invalid partition\n",
         "exit 1", 1},
        {"srun itself ended by a signal", "", "kill -TERM $$", -SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "bin");
        writeFile(dir / "bin" / "srun",
                  "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir / "args").string() +
                      "'\necho 'task output'\nprintf '" + c.message + "' >&2\n" + c.srunEnd + "\n");
        fs::permissions(dir / "bin" / "srun", fs::owner_all);
        const ProcessResult r =
            runProgram("/usr/bin/env",
                       {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                        programPath("KvSlurmLaunch").string(), "--job-name=the id",
                        "--srun-arg=--partition=ci", "--srun-arg=--ntasks=4", "--", "/abs/tool",
                        "a \"b\"", "", "C:\\caption\\"},
                       dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode);
        // srun's messages follow the task's output, in the same stream.
        EXPECT_EQ(r.out, "task output\n" + c.message);
        EXPECT_EQ(nulFields(dir / "args"),
                  (std::vector<std::string>{"--ntasks=1", "--quiet", "--error=/dev/null",
                                            "--job-name=the id", "--partition=ci", "--ntasks=4",
                                            "--", "/abs/tool", "a \"b\"", "", "C:\\caption\\"}));
    }
}

// srun takes SIGTERM as "cancel the step" (a single SIGINT would only make it print the step's
// state), so every stop request reaches it as SIGTERM; the launcher then ends by the request.
TEST(SlurmLaunch, StopRequestCancelsTheStepAndEndsTheLauncherByIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        fs::create_directory(dir / "bin");
        const std::string got = (dir / "got").string();
        writeFile(dir / "bin" / "srun",
                  "#!/bin/sh\n"
                  "for s in INT HUP; do trap \"echo $s > '" +
                      got +
                      "'; exit 1\" $s; done\n"
                      "trap \"echo TERM > '" +
                      got +
                      "'; exit 137\" TERM\n"
                      "echo $PPID > '" +
                      (dir / "launcher.pid").string() +
                      "'\n"
                      "while :; do sleep 0.05; done\n");
        fs::permissions(dir / "bin" / "srun", fs::owner_all);
        StartedProgram launcher("/usr/bin/env",
                                {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                 programPath("KvSlurmLaunch").string(), "--", "/abs/tool"},
                                dir.path());
        ASSERT_TRUE(waitFor([&] {
            return fs::exists(dir / "launcher.pid") && !readFile(dir / "launcher.pid").empty();
        }));
        const pid_t pid = static_cast<pid_t>(std::stol(readFile(dir / "launcher.pid")));
        ASSERT_EQ(::kill(pid, signal), 0);
        const ProcessResult r = launcher.finish();
        EXPECT_EQ(r.exitCode, -signal);
        EXPECT_EQ(readFile(got), "TERM\n");
    }
}

TEST(SlurmLaunch, RefusesArgumentsItDoesNotKnow) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {
            "--",
        },
        {"--bogus", "--", "/abs/tool"},
        {"/abs/tool"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args.front());
        const ProcessResult r = runProgram(programPath("KvSlurmLaunch"), args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.out, "KvSlurmLaunch: ")) << r.out;
    }
}

}  // namespace
}  // namespace kv::test
