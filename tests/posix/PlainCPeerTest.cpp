// The plain C peer of examples/peer-c, written from docs/protocol.md alone, against the built
// runner: what such a peer sees of whole runs, and that it leaves nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

struct SeenReport {
    std::string id;
    int exitCode = 0;
    bool lastTask = false;
};

struct PeerLog {
    std::vector<SeenReport> reports;
    std::vector<std::string> endLines;
    std::vector<std::string> otherLines;
};

PeerLog readPeerLog(const fs::path& file) {
    static const std::regex reportLine(
        R"re(report id="(.*)" exitCode=(-?[0-9]+) lastTask=([01]))re");
    PeerLog log;
    boost::system::error_code ec;
    if (!fs::exists(file, ec)) return log;
    for (const std::string& line : lines(readFile(file))) {
        std::smatch m;
        if (std::regex_match(line, m, reportLine)) {
            log.reports.push_back({m[1], std::stoi(m[2]), m[3] == "1"});
        } else if (line.rfind("end ", 0) == 0) {
            log.endLines.push_back(line);
        } else {
            log.otherLines.push_back(line);
        }
    }
    return log;
}

std::string shmPath(const std::string& instance, const char* suffix) {
    return "/dev/shm/" + instance + suffix;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie that only waits for whoever adopted it to reap it.
bool processEnded(pid_t pid) {
    if (processGone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

pid_t readPid(const fs::path& file) { return static_cast<pid_t>(std::stol(readFile(file))); }

void expectSegmentsOwnerOnly(const std::string& instance) {
    for (const char* suffix : {"-KvTaskRunner", "-OutputSharedBuffer"}) {
        struct stat st {};
        ASSERT_EQ(::stat(shmPath(instance, suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

void expectNoSegmentLeft(const std::string& instance) {
    boost::system::error_code ec;
    EXPECT_FALSE(fs::exists(shmPath(instance, "-KvTaskRunner"), ec));
    EXPECT_FALSE(fs::exists(shmPath(instance, "-OutputSharedBuffer"), ec));
    EXPECT_FALSE(anySegmentExists(instance));
}

// One whole run. The last task of the profile waits for a gate that the test opens only once
// every other task has been reported and the task without an id that writes `reapedFirst` (if
// any) has been reaped by the runner, so that the gated task is the last one the runner finds
// ended.
struct WholeRunCase {
    const char* name;
    std::vector<ProfileTaskEntry> tasks;
    std::size_t reportsBeforeGate;
    const char* reapedFirst;  // pid file of a task without an id, or nullptr
    bool lastTaskReported;    // whether the gated task has an id
    int failedTasks;
};

void PrintTo(const WholeRunCase& c, std::ostream* os) { *os << c.name; }

class PlainCPeerRun : public ::testing::TestWithParam<WholeRunCase> {};

TEST_P(PlainCPeerRun, ReportsEachTaskOnceRelaysTheTextExactlyAndLeavesNothingBehind) {
    const WholeRunCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml", kvhTaskProfile(c.tasks));
    // Three blocks and a part, every byte value (NUL included) in each.
    const std::string text = allBytes(3 * 4000 + 1234, 7);
    writeFile(dir / "text.bin", text);
    const std::string instance = uniqueInstanceName("cpeer");
    const fs::path reportFile = dir / "reports.txt";

    StartedProgram peer(programPath("kv_peer_c"),
                        {"-n", instance, "-t", "text.bin", "-r", reportFile.string(),
                         programPath("KvTaskRunner").string(), "p.xml"},
                        dir.path());

    ASSERT_TRUE(waitFor(
        [&] { return readPeerLog(reportFile).reports.size() >= c.reportsBeforeGate; }, 60s));
    if (c.reapedFirst != nullptr) {
        const fs::path pidFile = dir / c.reapedFirst;
        ASSERT_TRUE(
            waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 60s));
        const pid_t pid = readPid(pidFile);
        ASSERT_TRUE(waitFor([&] { return processGone(pid); }, 60s));
    }
    expectSegmentsOwnerOnly(instance);
    writeFile(dir / "gate", "");

    const ProcessResult result = peer.finish();
    const PeerLog log = readPeerLog(reportFile);

    EXPECT_EQ(result.exitCode, c.failedTasks) << result.err;
    EXPECT_EQ(result.rawOut.size(), text.size());
    EXPECT_TRUE(result.rawOut == text) << "the relayed text differs";

    std::vector<std::pair<std::string, int>> expected;
    for (const auto& task : c.tasks) {
        if (task.id.empty()) continue;
        const auto exit = task.params.find("--exit=");
        expected.emplace_back(
            task.id, exit == std::string::npos ? 0 : std::stoi(task.params.substr(exit + 7)));
    }
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& r : log.reports) seen.emplace_back(r.id, r.exitCode);
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    ASSERT_FALSE(log.reports.empty());
    for (std::size_t i = 0; i + 1 < log.reports.size(); ++i) {
        EXPECT_FALSE(log.reports[i].lastTask) << "report " << i << ": " << log.reports[i].id;
    }
    EXPECT_EQ(log.reports.back().lastTask, c.lastTaskReported);
    if (c.lastTaskReported) {
        EXPECT_EQ(log.reports.back().id, c.tasks.back().id);
    }

    // The runner exited normally: it had stopped reading, and the last block was taken.
    EXPECT_EQ(log.endLines,
              std::vector<std::string>{"end exitStatus=" + std::to_string(c.failedTasks) +
                                       " readerClosed=1 slotEmpty=1"});
    EXPECT_TRUE(log.otherLines.empty()) << log.otherLines.front();
    expectNoSegmentLeft(instance);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PlainCPeerRun,
    ::testing::Values(
        // A blank id counts, duplicate ids are each reported, a task without an id ends early.
        WholeRunCase{"LastTaskHasAnId",
                     {{"a", "--exit=0", "first"},
                      {" ", "--exit=1", "a blank id"},
                      {"dup", "--exit=0", "same id"},
                      {"dup", "--exit=5", "same id again"},
                      {"", "--pid=noid.pid --exit=7", "no id"},
                      {"z", "--waitfile=gate --exit=0", "ends last"}},
                     4,
                     "noid.pid",
                     true,
                     3},
        // No report carries lastTask, and the peer still ends with the runner.
        WholeRunCase{"LastTaskHasNoId",
                     {{"a", "--exit=0", "first"},
                      {"b", "--exit=4", "fails"},
                      {"", "--waitfile=gate --exit=6", "no id, ends last"}},
                     2,
                     nullptr,
                     false,
                     2}),
    [](const ::testing::TestParamInfo<WholeRunCase>& p) { return std::string(p.param.name); });

// A stop signal to the peer ends the runner and its tasks (they run in the runner's own process
// group), removes the segments, and the peer ends by that signal.
TEST(PlainCPeerStop, SigtermEndsRunnerAndTasksRemovesTheSegmentsAndEndsByTheSignal) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml",
              kvhTaskProfile({{"quick", "--exit=0", "ends at once"},
                              {"stuck", "--pid=stuck.pid --waitfile=never", "waits for ever"}}));
    const std::string instance = uniqueInstanceName("cpeerstop");
    const fs::path reportFile = dir / "reports.txt";
    StartedProgram peer(
        programPath("kv_peer_c"),
        {"-n", instance, "-r", reportFile.string(), programPath("KvTaskRunner").string(), "p.xml"},
        dir.path());

    // The run is under way: the quick task has been reported and the stuck one has started.
    ASSERT_TRUE(waitFor(
        [&] {
            return fs::exists(dir / "stuck.pid") && fs::file_size(dir / "stuck.pid") > 0 &&
                   readPeerLog(reportFile).reports.size() == 1;
        },
        60s));
    const pid_t stuck = readPid(dir / "stuck.pid");
    ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), SIGTERM), 0);

    const ProcessResult result = peer.finish(60s);
    EXPECT_EQ(result.exitCode, -SIGTERM) << result.err;
    EXPECT_TRUE(waitFor([&] { return processEnded(stuck); }, 60s)) << "the task outlived the run";
    const PeerLog log = readPeerLog(reportFile);
    ASSERT_EQ(log.endLines.size(), 1u);
    EXPECT_EQ(log.endLines[0].rfind("end signal=" + std::to_string(SIGTERM) + " ", 0), 0u)
        << log.endLines[0];
    expectNoSegmentLeft(instance);
    if (!processEnded(stuck)) ::kill(stuck, SIGKILL);
}

}  // namespace
}  // namespace kv::test
