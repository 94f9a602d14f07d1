// ./run.sh as a CI script uses it: its exit code is KvPeer's, and the build stays out of sight
// unless it fails.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// run.sh against `buildDir` (the suite's own build, so that its build step finds everything
// built), in `cwd`.
ProcessResult runScript(const fs::path& buildDir, const std::vector<std::string>& args,
                        const fs::path& cwd) {
    std::vector<std::string> command = {"KV_BUILD_DIR=" + buildDir.string(), "bash",
                                        (fs::path(KV_SOURCE_DIR) / "run.sh").string()};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram("/usr/bin/env", command, cwd);
}

TEST(RunScript, ExitsWithKvPeersCodeAndShowsNoBuildOutput) {
    struct Case {
        const char* name;
        std::vector<ProfileTaskEntry> tasks;  // empty: no profile file
        std::vector<std::string> extraArgs;
        int exitCode;
    };
    const Case cases[] = {
        {"every task passes", {{"a", "--exit=0", "Passes"}}, {}, 0},
        {"two tasks fail",
         {{"a", "--exit=4", "Fails"}, {"b", "--exit=0", "Passes"}, {"c", "--exit=1", "Fails"}},
         {},
         2},
        {"a bad option", {{"a", "--exit=0", "Passes"}}, {"--bogus"}, 2},
        {"no profile", {}, {}, 255},
    };
    const fs::path buildDir = binDir().parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "out");
        if (!c.tasks.empty()) writeFile(dir / "KvProfile.xml", kvhTaskProfile(c.tasks));
        std::vector<std::string> args = {"KvProfile.xml", "--instance",
                                         uniqueInstanceName("runsh")};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        const ProcessResult r = runScript(buildDir, args, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "KvPeer exit code: " + std::to_string(c.exitCode))) << r.err;
        for (const char* buildWord : {"Built target", "Scanning", "Building CXX", "-- "}) {
            EXPECT_FALSE(contains(r.out + r.err, buildWord)) << buildWord << "\n" << r.out;
        }
    }
}

TEST(RunScript, FailedBuildShowsTheLogsTailAndWhereTheLogIs) {
    TempDir build;
    // A build folder whose cache cmake cannot use.
    writeFile(build / "CMakeCache.txt", "not a cache\n");
    TempDir dir;
    const ProcessResult r = runScript(build.path(), {"KvProfile.xml"}, dir.path());
    EXPECT_EQ(r.exitCode, 125) << r.out << r.err;
    const fs::path log = build / "run-build.log";
    ASSERT_TRUE(fs::exists(log));
    const std::vector<std::string> logLines = lines(readFile(log));
    ASSERT_FALSE(logLines.empty());
    EXPECT_TRUE(contains(r.err, logLines.back())) << "the log's tail\n" << r.err;
    EXPECT_TRUE(contains(r.err, "the build failed; its whole output is in " + log.string()))
        << r.err;
    EXPECT_FALSE(contains(r.err, "KvPeer exit code")) << "KvPeer never ran";
    // A first build says what it builds, in one line.
    EXPECT_TRUE(contains(r.err, "run.sh: building KvTaskRunner, KvTestWait.exe and KvPeer"))
        << r.err;
}

}  // namespace
}  // namespace kv::test
