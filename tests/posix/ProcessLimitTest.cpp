// KvPeer under a limit of processes lower than its run needs: refused before anything starts
// when every task would start at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kv::test {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `args` in `dir` as a user that is not root (nobody when the test runs as root) held to
// RLIMIT_NPROC `limit`; its standard output and error go to out.txt and err.txt there. Returns
// the exit status as a shell has it, or -1 when the child could not be set up.
int runHeldTo(rlim_t limit, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out = (dir / "out.txt").string();
    const std::string err = (dir / "err.txt").string();
    const pid_t child = fork();
    if (child == 0) {
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(200);
        if (chdir(dir.c_str()) != 0) _exit(201);
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(202);
        const rlimit nproc{limit, limit};
        if (setrlimit(RLIMIT_NPROC, &nproc) != 0) _exit(203);
        execv(argv[0], argv.data());
        _exit(204);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string fileText(const fs::path& file) {
    fs::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProcessLimit, ARunThatNeedsMoreProcessesThanTheUserMayStartIsRefusedBeforeItStarts) {
    TempDir dir;
    // Where the test runs as root, the run is nobody's: its folder must be nobody's too.
    if (geteuid() == 0 && chown(dir.path().c_str(), kNobody, kNobody) != 0) {
        GTEST_SKIP() << "cannot hand the test's folder to nobody";
    }
    if (access(programPath("KvPeer").c_str(), X_OK) != 0) GTEST_SKIP() << "no KvPeer to run";
    // Every task would leave a file of its own behind; a run refused before it starts leaves none.
    std::string profile =
        "<BuildSet><Environments><Environment><Tools><Tool Name=\"touch\" Path=\"/bin/touch\"/>"
        "</Tools></Environment></Environments>"
        "<Project StdoutFilenameSuffix=\"\" OutputDir=\".\" WorkingDir=\".\">";
    for (int i = 0; i < 200; ++i) {
        profile += "<Task Tool=\"touch\" Params=\"started-" + std::to_string(i) +
                   "\" Caption=\"c\" Id=\"t" + std::to_string(i) + "\"/>";
    }
    profile += "</Project></BuildSet>";
    fs::ofstream(dir.path() / "KvProfile.xml") << profile;

    const int status = runHeldTo(60, {programPath("KvPeer").string(), "KvProfile.xml"}, dir.path());
    const std::string err = fileText(dir.path() / "err.txt");
    if (status == 202 || status == 204) GTEST_SKIP() << "KvPeer cannot run as nobody here";
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("KvPeer: the run would start 204 processes at once (200 tasks), more than "
                       "this user can start now: room for "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("RLIMIT_NPROC 60 less "), std::string::npos) << err;
    EXPECT_NE(err.find("-j N runs N tasks at a time"), std::string::npos) << err;
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(fs::exists(dir.path() / ("started-" + std::to_string(i)))) << i;
    }
}

}  // namespace
}  // namespace kv::test
