// What another local user may plant at a task's output file name in a shared output folder: a
// symbolic link must not be followed, a named pipe nobody reads must not hold the runner. The
// task runs either way; its output is lost, as when the file cannot be opened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "runner/TaskLaunch.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::StreamTarget;

TEST(OutputFileSafety, WhatIsPlantedAtTheNameIsNeitherFollowedNorWaitedFor) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&, const fs::path& output)> plant;
    };
    const std::vector<Case> cases = {
        {"link to a file of another user",
         [](const TempDir& dir, const fs::path& output) {
             fs::create_symlink(dir / "victim", output);
         }},
        {"dangling link",
         [](const TempDir& dir, const fs::path& output) {
             fs::create_symlink(dir / "absent", output);
         }},
        {"link to a link",
         [](const TempDir& dir, const fs::path& output) {
             fs::create_symlink(dir / "victim", dir / "hop");
             fs::create_symlink(dir / "hop", output);
         }},
        {"pipe without a reader",
         [](const TempDir&, const fs::path& output) {
             ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "victim", "precious\n");
        const fs::path output = dir / "build.log";
        c.plant(dir, output);
        ChildProcess task(
            composeTaskCommandLine(programPath("kvh_task"), "--out=leaked --exit=4", "c"),
            dir.path(), StreamTarget::file(output));
        task.wait();
        EXPECT_EQ(task.exitStatus(), 4);
        EXPECT_EQ(readFile(dir / "victim"), "precious\n");
        EXPECT_FALSE(fs::exists(dir / "absent"));
    }
}

}  // namespace
}  // namespace kv::test
