// A profile that can be read only once (a named pipe, as a shell's process substitution gives
// it) loads: the loader reads the file once and parses what it read.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace kv::test {
namespace {

TEST(ProfilePipe, ProfileFromAPipeIsReadOnce) {
    TempDir dir;
    const fs::path fifo = dir / "profile.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string profile =
        "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
        "<Project WorkingDir=\".\"><Task Tool=\"none\" Params=\"\" Caption=\"\" Id=\"x\"/>"
        "</Project></BuildSet>";
    // The writer waits (without blocking for ever) until the runner opens the pipe, writes the
    // profile and closes it: a second open by the runner would find no writer any more.
    std::thread writer([&] {
        int fd = -1;
        waitFor([&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0 || errno != ENXIO;
        });
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);
        const ssize_t written = ::write(fd, profile.data(), profile.size());
        static_cast<void>(written);
        ::close(fd);
    });
    const ProcessResult r = runProgram(programPath("KvTaskRunner"), {fifo.string()}, dir.path());
    writer.join();
    // The whole profile was read: the loader got as far as the task's tool.
    EXPECT_EQ(r.out, "profile format error: Unexpected tool name: none\n");
    EXPECT_EQ(r.exitCode, exitCodeAsSeen(-2));
}

}  // namespace
}  // namespace kv::test
