// The room for processes KvPeer reads before a run, in a child process held to limits of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <functional>
#include <string>

#include "tools/kvpeer/system/ProcessRoom.h"

namespace {

namespace fs = boost::filesystem;

// Runs `setUp` and then processRoomNow() in a forked child; returns what the child found, as
// "ROOM\nFIGURES" ("none" for no room), or the child's complaint.
std::string roomInChild(const std::function<bool()>& setUp) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string text;
        if (!setUp()) {
            text = "set-up failed";
        } else {
            const kv::kvpeer::ProcessRoom room = kv::kvpeer::processRoomNow();
            text = (room.room() ? std::to_string(*room.room()) : std::string("none")) + "\n" +
                   room.figures();
        }
        const ssize_t written = write(pipeFds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[1024];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

// A user that is not root: the child becomes nobody when the test runs as root.
bool leaveRoot() {
    if (geteuid() != 0) return true;
    return setgid(65534) == 0 && setuid(65534) == 0;
}

TEST(ProcessRoom, AUsersProcessLimitLessItsThreadsIsTheRoom) {
    const std::string found = roomInChild([] {
        if (!leaveRoot()) return false;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 40;
        return setrlimit(RLIMIT_NPROC, &limit) == 0;
    });
    // The child itself is one of the user's threads at least; the tightest limit comes first.
    const std::size_t newline = found.find('\n');
    ASSERT_NE(newline, std::string::npos) << found;
    const std::size_t room = std::stoul(found.substr(0, newline));
    EXPECT_GT(room, 0u) << found;
    EXPECT_LT(room, 40u) << found;
    EXPECT_EQ(found.substr(newline + 1).rfind("RLIMIT_NPROC 40 less ", 0), 0u) << found;
    EXPECT_NE(found.find("free process numbers"), std::string::npos) << found;
}

TEST(ProcessRoom, APidsCgroupsMaximumLessItsCountIsTheRoom) {
    // A pids cgroup of the test's own, where the machine lets one be made (cgroup v1 here, v2
    // with the pids controller delegated elsewhere).
    fs::path group;
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        const fs::path candidate = fs::path(root) / ("kvtest-" + std::to_string(getpid()));
        boost::system::error_code ec;
        if (fs::exists(fs::path(root) / "pids.max", ec) ||
            fs::exists(fs::path(root) / "cgroup.procs", ec)) {
            if (fs::create_directory(candidate, ec) && fs::exists(candidate / "pids.max", ec)) {
                group = candidate;
                break;
            }
            fs::remove(candidate, ec);
        }
    }
    if (group.empty()) GTEST_SKIP() << "no pids cgroup can be made on this machine";
    { fs::ofstream(group / "pids.max") << "25\n"; }
    const std::string found = roomInChild([&group] {
        fs::ofstream procs(group / "cgroup.procs");
        procs << getpid() << "\n";
        return static_cast<bool>(procs.flush());
    });
    rmdir(group.c_str());
    // The group holds the child alone once it has moved in: its threads (a sanitizer's runtime
    // may add one) are what the group counts, and its room is the rest.
    const std::size_t newline = found.find('\n');
    ASSERT_NE(newline, std::string::npos) << found;
    const std::string prefix = "the pids cgroup 25 less ";
    ASSERT_EQ(found.compare(newline + 1, prefix.size(), prefix), 0) << found;
    const std::size_t used = std::stoul(found.substr(newline + 1 + prefix.size()));
    EXPECT_GE(used, 1u) << found;
    EXPECT_LE(used, 4u) << found;
    EXPECT_EQ(std::stoul(found.substr(0, newline)), 25 - used) << found;
}

}  // namespace
