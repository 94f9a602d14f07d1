// KvPeer -j with more tasks than a slice: the run goes through runners of consecutive slices of
// the profile, and still shows what a one-runner run shows, keeps its processes within 2N + 64
// whatever the profile's size (also under a process limit far below the profile's size), and
// leaves nothing of any slice behind when it is stopped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "support/posix/KvPeerRunFixture.h"
#include "support/posix/Processes.h"

namespace kv::test {
namespace {

// "t007": ids that sort in profile order.
std::string taskId(std::size_t index) {
    std::ostringstream id;
    id << 't' << std::setw(3) << std::setfill('0') << index;
    return id.str();
}

// `count` shell tasks t000, t001, ...: `script` for each, "exit 3" for those in `failing`.
std::vector<ShellTask> tasksOf(std::size_t count, const std::string& script,
                               const std::set<std::size_t>& failing = {}) {
    std::vector<ShellTask> tasks;
    for (std::size_t i = 0; i < count; ++i) {
        tasks.push_back({taskId(i), failing.count(i) != 0 ? "exit 3" : script});
    }
    return tasks;
}

struct JsonRun {
    std::vector<boost::json::object> reports;  // in the order they came
    std::vector<boost::json::object> unreported;
    boost::json::object summary;
};

JsonRun readJson(const fs::path& file) {
    JsonRun run;
    for (const auto& line : lines(readFile(file))) {
        const boost::json::object record = boost::json::parse(line).as_object();
        const auto kind = record.at("record").as_string();
        if (kind == "report") run.reports.push_back(record);
        if (kind == "unreported") run.unreported.push_back(record);
        if (kind == "summary") run.summary = record;
    }
    return run;
}

std::set<std::string> idsOf(const std::vector<boost::json::object>& records) {
    std::set<std::string> ids;
    for (const auto& record : records) ids.insert(std::string(record.at("id").as_string()));
    return ids;
}

// The summary line without its elapsed time: "Summary: 300 tasks reported, 1 failed".
std::string summaryLine(const std::string& out) {
    const std::size_t at = out.find("Summary: ");
    if (at == std::string::npos) return "";
    const std::string line = out.substr(at, out.find('\n', at) - at);
    return line.substr(0, line.rfind(", "));
}

class KvPeerSlices : public KvPeerRunFixture {
  protected:
    KvPeerSlices() : KvPeerRunFixture("slices") {}
};

// 300 tasks through -j 4 (ten slices) show what the same profile through one runner shows,
// while the run's processes stay within the bound.
TEST_F(KvPeerSlices, ManyTasksRunAsOneRunWithinTheBound) {
    writeShellProfile(dir.path(), tasksOf(300, "exit 0", {150}), ScriptPassing::CommandLine);
    const ProcessResult one = runPeer({"--json", "one.json"});
    ASSERT_EQ(one.exitCode, 1) << one.out << one.err;

    StartedProgram peer(programPath("KvPeer"), peerArgs({"-j", "4", "--json", "sliced.json"}),
                        dir.path());
    DescendantPeaks peaks(static_cast<pid_t>(peer.id()));
    const ProcessResult sliced = peer.finish();
    const ProcessCount most = peaks.stop();
    ASSERT_EQ(sliced.exitCode, 1) << sliced.out << sliced.err;
    EXPECT_GT(peaks.samplesWithProcesses(), 0u);
    EXPECT_LE(most.notEnded, 2u * 4 + 64);
    EXPECT_LE(most.all, 400u);

    EXPECT_EQ(summaryLine(sliced.out), "Summary: 300 tasks reported, 1 failed");
    EXPECT_EQ(summaryLine(sliced.out), summaryLine(one.out));
    EXPECT_TRUE(contains(sliced.out, "FAILED  [")) << sliced.out;
    EXPECT_TRUE(contains(sliced.out, "] t150  exit 3")) << sliced.out;

    const JsonRun a = readJson(dir / "one.json");
    const JsonRun b = readJson(dir / "sliced.json");
    ASSERT_EQ(b.reports.size(), 300u);
    EXPECT_EQ(idsOf(b.reports), idsOf(a.reports)) << "each task reported once";
    std::map<std::string, boost::json::object> byId;
    for (const auto& record : a.reports) byId[std::string(record.at("id").as_string())] = record;
    std::size_t lastTasks = 0;
    for (std::size_t i = 0; i < b.reports.size(); ++i) {
        const boost::json::object& record = b.reports[i];
        const std::string id(record.at("id").as_string());
        SCOPED_TRACE(id);
        // Positions count the reports in the order they came, as in one run.
        EXPECT_EQ(record.at("position").as_int64(), static_cast<std::int64_t>(i + 1));
        for (const char* field : {"caption", "exitCode", "output"}) {
            EXPECT_EQ(record.at(field), byId[id].at(field)) << field;
        }
        if (record.at("lastTask").as_bool()) ++lastTasks;
    }
    EXPECT_EQ(lastTasks, 1u);
    EXPECT_TRUE(b.reports.back().at("lastTask").as_bool()) << "the run's last report";
    for (const char* field : {"reported", "failed", "unreported", "withoutId", "end", "exitCode",
                              "profile", "profileDigest"}) {
        EXPECT_EQ(b.summary.at(field), a.summary.at(field)) << field;
    }
    EXPECT_FALSE(b.summary.contains("message"));
    EXPECT_EQ(tmp.runFolders(), std::vector<fs::path>{}) << "left behind";
    EXPECT_FALSE(anySegmentExists(instance));
}

// An unprivileged user of this test's own, with no name: its process count is not shared with
// tests that run as nobody at the same time (RLIMIT_NPROC counts every process of the user).
constexpr uid_t kLimitedUser = 65533;

// A user allowed far fewer processes than the profile has tasks runs it to the end with -j.
TEST_F(KvPeerSlices, ProfileLargerThanTheProcessLimitRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "runs KvPeer as another user, which needs root";
    struct stat built {};
    if (::stat(programPath("KvPeer").c_str(), &built) != 0 || (built.st_mode & S_IXOTH) == 0 ||
        ::access(programPath("KvPeer").parent_path().c_str(), R_OK | X_OK) != 0) {
        GTEST_SKIP() << "the build folder cannot be read by other users";
    }
    for (fs::path folder = programPath("KvPeer").parent_path(); !folder.empty() && folder != "/";
         folder = folder.parent_path()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
            GTEST_SKIP() << folder << " cannot be entered by other users";
        }
    }
    // Tasks long enough that their launchers are reaped by their runners' polls long before
    // many have piled up: the limit counts ended processes not yet reaped too.
    constexpr rlim_t kLimit = 150;
    writeShellProfile(dir.path(), tasksOf(400, "sleep 0.05"), ScriptPassing::CommandLine);
    fs::create_directories(dir / "user-tmp");
    for (const fs::path& open : {dir.path(), dir / "out", dir / "user-tmp"}) {
        fs::permissions(open, fs::all_all);
    }
    const std::string kvpeer = programPath("KvPeer").string();
    const std::string output = (dir / "peer.out").string();
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = kLimit;
        if (setgid(kLimitedUser) != 0 || setuid(kLimitedUser) != 0 ||
            setrlimit(RLIMIT_NPROC, &limit) != 0 || chdir(dir.path().c_str()) != 0 ||
            setenv("TMPDIR", (dir / "user-tmp").c_str(), 1) != 0 ||
            std::freopen(output.c_str(), "w", stdout) == nullptr) {
            _exit(90);
        }
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execl(kvpeer.c_str(), kvpeer.c_str(), "--no-status", "-j", "4", "KvProfile.xml",
              static_cast<char*>(nullptr));
        _exit(91);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                        std::chrono::seconds(240)));
    const std::string out = fs::exists(output) ? readFile(output) : "";
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(summaryLine(out), "Summary: 400 tasks reported, 0 failed") << out;
}

// SIGTERM while the second slice's runner has started and the first slice's tasks hold every
// slot: nothing of any slice is left, and every task is recorded as cut off.
TEST_F(KvPeerSlices, StopAtASlicesEdgeLeavesNoProcessOfAnySlice) {
    writeShellProfile(dir.path(), tasksOf(40, "echo $$ >> pids; sleep 600"),
                      ScriptPassing::CommandLine);
    StartedProgram peer(programPath("KvPeer"),
                        peerArgs({"-j", "4", "--grace", "5", "--json", "r.json"}), dir.path());
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(dir / "pids") && lines(readFile(dir / "pids")).size() >= 4; }));
    // The second slice's runner names the profile of its slice.
    ASSERT_TRUE(waitFor([&] { return processLeft("slice-1.xml"); }));
    std::vector<pid_t> tasks;
    for (const auto& line : lines(readFile(dir / "pids"))) {
        tasks.push_back(static_cast<pid_t>(std::stol(line)));
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), SIGTERM), 0);
    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, -SIGTERM) << r.out << r.err;
    for (const pid_t task : tasks) {
        EXPECT_TRUE(waitFor([&] { return ::kill(task, 0) != 0; })) << "task " << task;
    }
    // Every runner and launcher of the run names a file of the run's folder.
    EXPECT_TRUE(waitFor([&] { return !processLeft(tmp.path().string()); })) << "a runner is left";
    const JsonRun run = readJson(dir / "r.json");
    EXPECT_EQ(run.summary.at("end").as_string(), "interrupted");
    EXPECT_EQ(run.reports.size() + run.unreported.size(), 40u);
    EXPECT_EQ(tmp.runFolders(), std::vector<fs::path>{}) << "left behind";
    EXPECT_FALSE(anySegmentExists(instance));
    const std::string peerSegments = "KvPeer-" + std::to_string(peer.id()) + "-";
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
        EXPECT_NE(entry.path().filename().string().rfind(peerSegments, 0), 0u)
            << entry.path() << " left behind";
    }
}

struct ChoiceCase {
    std::string name;
    std::vector<std::string> args;
    std::set<std::size_t> failing;
    int exitCode;
    std::string end;
    // Tasks that must be reported, and tasks that must not.
    std::set<std::size_t> reported;
    std::set<std::size_t> notReported;
    std::size_t reportCount;  // 0: not checked
};

std::set<std::size_t> range(std::size_t from, std::size_t to) {
    std::set<std::size_t> numbers;
    for (std::size_t i = from; i < to; ++i) numbers.insert(i);
    return numbers;
}

std::set<std::size_t> allBut(std::size_t count, const std::set<std::size_t>& left) {
    std::set<std::size_t> numbers;
    for (std::size_t i = 0; i < count; ++i) {
        if (left.count(i) == 0) numbers.insert(i);
    }
    return numbers;
}

class KvPeerSliceChoice : public KvPeerSlices, public ::testing::WithParamInterface<ChoiceCase> {};

// --select, --exclude and --stop-on-failure over 200 tasks (seven slices) with -j 2.
TEST_P(KvPeerSliceChoice, ReportsTheTasksTheOptionsSay) {
    const ChoiceCase& c = GetParam();
    // With --stop-on-failure the tasks take a moment each, so that the later slices cannot have
    // run through before the failed task's runner reports it at its next poll, however loaded the
    // machine: a slice that starts after that report is the fault looked for.
    const bool stops = std::find(c.args.begin(), c.args.end(), "--stop-on-failure") != c.args.end();
    writeShellProfile(dir.path(), tasksOf(200, stops ? "sleep 0.03" : "exit 0", c.failing),
                      ScriptPassing::CommandLine);
    std::vector<std::string> args = {"-j", "2", "--json", "r.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runPeer(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const JsonRun run = readJson(dir / "r.json");
    EXPECT_EQ(run.summary.at("end").as_string(), c.end);
    const std::set<std::string> ids = idsOf(run.reports);
    EXPECT_EQ(ids.size(), run.reports.size()) << "a task reported twice";
    for (const std::size_t task : c.reported) EXPECT_EQ(ids.count(taskId(task)), 1u) << task;
    for (const std::size_t task : c.notReported) EXPECT_EQ(ids.count(taskId(task)), 0u) << task;
    if (c.reportCount != 0) {
        EXPECT_EQ(run.reports.size(), c.reportCount);
    }
    EXPECT_EQ(tmp.runFolders(), std::vector<fs::path>{}) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvPeerSliceChoice,
    ::testing::Values(
        ChoiceCase{"Select",
                   {"--select", "^t1"},
                   {150},
                   1,
                   "finished",
                   range(100, 200),
                   range(0, 100),
                   100},
        ChoiceCase{"Exclude",
                   {"--exclude", "3$"},
                   {},
                   0,
                   "finished",
                   allBut(200, {3,   13,  23,  33,  43,  53,  63,  73,  83,  93,
                                103, 113, 123, 133, 143, 153, 163, 173, 183, 193}),
                   {3,   13,  23,  33,  43,  53,  63,  73,  83,  93,
                    103, 113, 123, 133, 143, 153, 163, 173, 183, 193},
                   180},
        // A slice starts only once the processes of those before it fit the bound beside it:
        // with a failure among the first tasks, the slices after the next never start.
        ChoiceCase{"StopOnFailure",
                   {"--stop-on-failure"},
                   {1},
                   1,
                   "stopped on failure",
                   {1},
                   range(96, 200),
                   0},
        ChoiceCase{"SelectAndStopOnFailure",
                   {"--select", "^t1", "--stop-on-failure"},
                   {101},
                   1,
                   "stopped on failure",
                   {101},
                   allBut(200, range(100, 196)),
                   0}),
    CaseName());

}  // namespace
}  // namespace kv::test
