// What another local user may plant at a task's output file name in a shared output folder: a
// link (symbolic or hard) must not be written through, a named pipe nobody reads must not hold
// the runner. The task runs either way; its output is lost, as when the file cannot be opened.

#include <fcntl.h>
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
        std::function<void(const fs::path& victim, const fs::path& output)> plant;
    };
    const std::vector<Case> cases = {
        {"link to a file of another user",
         [](const fs::path& victim, const fs::path& output) {
             fs::create_symlink(victim, output);
         }},
        {"dangling link",
         [](const fs::path& victim, const fs::path& output) {
             fs::create_symlink(victim.parent_path() / "absent", output);
         }},
        {"link to a link",
         [](const fs::path& victim, const fs::path& output) {
             fs::create_symlink(victim, output.parent_path() / "hop");
             fs::create_symlink(output.parent_path() / "hop", output);
         }},
        {"hard link to a file of another user",
         [](const fs::path& victim, const fs::path& output) {
             fs::create_hard_link(victim, output);
         }},
        {"pipe without a reader",
         [](const fs::path&, const fs::path& output) {
             ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The victim lies outside the output folder, as another user's file would.
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(dir / "out");
        const fs::path victim = dir / "elsewhere" / "victim";
        writeFile(victim, "precious\n");
        const fs::path output = dir / "out" / "build.log";
        c.plant(victim, output);
        ChildProcess task(
            composeTaskCommandLine(programPath("kvh_task"), "--out=leaked --exit=4", "c"),
            dir.path(), StreamTarget::file(output));
        task.wait();
        EXPECT_EQ(task.exitStatus(), 4);
        EXPECT_EQ(readFile(victim), "precious\n");
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / "absent"));
    }
}

// Only links are refused among what opens: a pipe that someone reads gets the output (and is
// not truncated, which a pipe cannot be).
TEST(OutputFileSafety, APipeWithAReaderIsWritten) {
    TempDir dir;
    const fs::path pipe = dir / "pipe.log";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ChildProcess toPipe(composeTaskCommandLine(programPath("kvh_task"), "--out=piped", "c"),
                        dir.path(), StreamTarget::file(pipe));
    toPipe.wait();
    char got[16] = {};
    const ssize_t n = ::read(reader, got, sizeof got);
    ::close(reader);
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "piped");
}

}  // namespace
}  // namespace kv::test
