// KvPeer under the system's limits, as a user of a shared machine meets them: -j refused before
// the run when the processes of its run or the descriptors each process needs would not fit,
// named as typed; a run within them goes ahead. Each KvPeer runs in a child held to limits of
// its own, as a user that is not root (nobody, when the suite runs as root).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

struct Limited {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// KvPeer started in `dir` with `args` as a user that is not root, its `resource` limit lowered
// to `limit`.
Limited runLimited(const fs::path& dir, int resource, rlim_t limit,
                   const std::vector<std::string>& args) {
    const std::string program = programPath("KvPeer").string();
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[1]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(90);
        rlimit lowered{limit, limit};
        if (::setrlimit(resource, &lowered) != 0) _exit(91);
        if (::chdir(dir.c_str()) != 0) _exit(92);
        ::execv(program.c_str(), argv.data());
        _exit(93);
    }
    ::close(pipeFds[1]);
    Limited result;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

struct BoundCase {
    const char* name;
    int resource;
    rlim_t limit;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> said;  // each in the output
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class KvPeerBounds : public ::testing::TestWithParam<BoundCase> {
  protected:
    KvPeerBounds() {
        // The user the child becomes writes the output files and the run folder here.
        fs::create_directory(dir / "out");
        writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
        ::chmod(dir.path().c_str(), 0777);
        ::chmod((dir / "out").c_str(), 0777);
    }
    TempDir dir;
};

TEST_P(KvPeerBounds, RefusesJobsBeyondTheLimitsAndRunsWithinThem) {
    const BoundCase& c = GetParam();
    const Limited r = runLimited(dir.path(), c.resource, c.limit, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    for (const std::string& text : c.said) EXPECT_TRUE(contains(r.output, text)) << r.output;
    if (c.exitCode == 2) {
        EXPECT_FALSE(fs::exists(dir / "out" / "only.txt")) << "nothing ran";
        EXPECT_TRUE(contains(r.output, "Try 'KvPeer --help'")) << r.output;
    }
}

// A room of 200 processes for the user holds -j 68 at most: 2 * 68 + 64, less the few the
// user runs already.
INSTANTIATE_TEST_SUITE_P(
    Table, KvPeerBounds,
    ::testing::Values(
        BoundCase{"jobs_beyond_the_users_processes",
                  RLIMIT_NPROC,
                  200,
                  {"-j", "100"},
                  2,
                  {"KvPeer: option '-j' needs a whole number from 0 to ",
                   " here, not '100': with N job slots a run may hold 2N + 64 processes",
                   "(RLIMIT_NPROC 200 less "}},
        BoundCase{"long_form_named_as_typed",
                  RLIMIT_NPROC,
                  200,
                  {"--jobs=100"},
                  2,
                  {"KvPeer: option '--jobs' needs a whole number from 0 to "}},
        BoundCase{"jobs_within_the_users_processes",
                  RLIMIT_NPROC,
                  200,
                  {"-j", "10"},
                  0,
                  {"1 task reported, 0 failed"}},
        BoundCase{"no_jobs_is_not_bounded_by_them",
                  RLIMIT_NPROC,
                  200,
                  {"-j", "0"},
                  0,
                  {"1 task reported, 0 failed"}},
        BoundCase{"too_few_open_files",
                  RLIMIT_NOFILE,
                  24,
                  {"-j", "2"},
                  2,
                  {"KvPeer: option '-j' needs 32 open files in each process of the run, and "
                   "RLIMIT_NOFILE allows 24"}},
        BoundCase{
            "open_files_enough", RLIMIT_NOFILE, 64, {"-j2"}, 0, {"1 task reported, 0 failed"}}),
    CaseName());

struct InstanceCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class KvPeerInstanceName : public ::testing::TestWithParam<InstanceCase> {};

// A name the system refuses for a segment is the user's to change: the message names the
// option, whichever form gave it.
TEST_P(KvPeerInstanceName, ThatCannotNameASegmentIsSaidWithTheOption) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
    std::vector<std::string> args = GetParam().args;
    args.push_back("KvProfile.xml");
    const ProcessResult r = runProgram(programPath("KvPeer"), args, dir.path());
    EXPECT_EQ(r.exitCode, 125) << r.err;
    EXPECT_TRUE(contains(
        r.err, "KvPeer: option '--instance': cannot create the segments of instance 'a/b': "))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "only.txt")) << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(Table, KvPeerInstanceName,
                         ::testing::Values(InstanceCase{"equals", {"--instance=a/b"}},
                                           InstanceCase{"apart", {"--instance", "a/b"}}),
                         CaseName());

}  // namespace
}  // namespace kv::test
