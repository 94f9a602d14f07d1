// KvPeer end to end where it needs POSIX: the shipped demo (its tools are shell scripts), stop
// signals, and memory read from /proc.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/ControlRecord.h"
#include "segments/SegmentName.h"
#include "support/KvPeerSupport.h"
#include "support/Platform.h"
#include "support/TestSupport.h"
#include "support/posix/Processes.h"
#include "tools/kvpeer/system/Litter.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::test {
namespace {

TEST(KvPeerDemo, ReportsEveryTaskTheSummaryAndOneFailure) {
    TempDir dir;
    const fs::path demo = fs::path(KV_SOURCE_DIR) / "examples" / "demo";
    fs::copy_file(demo / "KvProfile.xml", dir / "KvProfile.xml");
    fs::create_directories(dir / "tools");
    fs::create_directories(dir / "out");
    for (const char* tool : {"step.sh", "check.sh"}) {
        fs::copy_file(demo / "tools" / tool, dir / "tools" / tool);
    }
    const std::string instance = uniqueInstanceName("demo");

    const ProcessResult r =
        runProgram(programPath("KvPeer"), {"--instance", instance, "KvProfile.xml"}, dir.path());

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* id : {"fetch", "compile", "unit-tests", "docs"}) {
        EXPECT_TRUE(contains(r.out, std::string(" ok     ") + id + " ")) << id << "\n" << r.out;
        EXPECT_TRUE(contains(readFile(dir / "out" / (std::string(id) + ".log")), ": done")) << id;
    }
    EXPECT_TRUE(contains(r.out, " FAILED style ")) << r.out;
    EXPECT_TRUE(contains(r.out, "exit 1 ")) << r.out;
    EXPECT_TRUE(contains(readFile(dir / "out" / "style.log"), "1 problem found"));
    const std::size_t summary = r.out.find("Summary: 5 tasks reported, 1 failed, ");
    ASSERT_NE(summary, std::string::npos) << r.out;
    // The summary block comes last and ends with the failed task and where its output went.
    const std::vector<std::string> block = lines(r.out.substr(summary));
    ASSERT_EQ(block.size(), 2u) << r.out;
    EXPECT_EQ(block[1].rfind("  FAILED  [", 0), 0u) << block[1];
    EXPECT_TRUE(contains(block[1],
                         "] style       exit 1  Check the coding style  (output: "
                         "out/style.log)"))
        << block[1];
    EXPECT_FALSE(anySegmentExists(instance));
}

// Runs `command` in `dir` on a pseudo-terminal that script(1) provides until `status` has been
// drawn twice (or a generous limit passed), then opens `gate` so that the waiting tasks end.
struct TerminalRun {
    bool redrawn = false;
    ProcessResult result;
};
TerminalRun runOnTerminalUntilRedrawn(const fs::path& dir, const std::string& command,
                                      const std::string& status, const fs::path& gate) {
    StartedProgram terminal("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, dir);
    const auto drawnTwice = [&] {
        const std::string soFar = terminal.outputSoFar();
        const std::size_t first = soFar.find(status);
        return first != std::string::npos && soFar.find(status, first + 1) != std::string::npos;
    };
    TerminalRun run;
    run.redrawn = waitFor(drawnTwice);
    writeFile(gate, "");
    run.result = terminal.finish();
    return run;
}

// On a terminal a status line under the report lines shows the run going on between reports,
// and is gone before the summary. The terminal is a pseudo-terminal that script(1) provides.
TEST(KvPeerTerminal, LiveStatusLineBetweenReportsIsErasedBeforeTheSummary) {
    TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path gate = dir / "gate";
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                              {"slow", "--waitfile=" + gate.string(), "Ends later"}}));
    const std::string instance = uniqueInstanceName("tty");
    const std::string command =
        programPath("KvPeer").string() + " --instance " + instance + " KvProfile.xml";
    // The slow task ends only once the status line has been drawn twice.
    const std::string status = "\rrunning: 1 of 2 reported, 0 failed, ";
    const TerminalRun run = runOnTerminalUntilRedrawn(dir.path(), command, status, gate);
    const ProcessResult& r = run.result;
    ASSERT_TRUE(run.redrawn) << r.out;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::size_t firstStatus = r.out.find(status);
    ASSERT_NE(firstStatus, std::string::npos) << r.out;
    // It names the task still running.
    const std::string drawn =
        r.out.substr(firstStatus + 1, r.out.find('\r', firstStatus + 1) - firstStatus - 1);
    EXPECT_TRUE(contains(drawn, " s; still running: slow")) << drawn;
    EXPECT_GT(firstStatus, r.out.find(" quick ")) << "starts with the first report";
    EXPECT_LT(r.out.find(status, firstStatus + 1), r.out.find(" slow ")) << "redrawn while waiting";
    // Each status is erased with blanks before the next line is written.
    const std::size_t erase = r.out.find("\r     ", r.out.rfind(status) + 1);
    ASSERT_NE(erase, std::string::npos) << r.out;
    const std::size_t summary = r.out.find("Summary: 2 tasks reported, 0 failed");
    EXPECT_LT(erase, summary);
    EXPECT_EQ(r.out.find("running: ", summary), std::string::npos) << r.out;
    EXPECT_FALSE(anySegmentExists(instance));
}

// The running ids in the status line are cut to the terminal's width, the rest counted.
TEST(KvPeerTerminal, StatusLineFitsANarrowTerminal) {
    TempDir dir;
    fs::create_directory(dir / "out");
    const fs::path gate = dir / "gate";
    std::vector<ProfileTaskEntry> tasks = {{"quick", "--exit=0", "Ends at once"}};
    for (int i = 10; i < 22; ++i) {
        tasks.push_back({"waiting-task-" + std::to_string(i), "--waitfile=" + gate.string(), ""});
    }
    writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
    const std::string instance = uniqueInstanceName("narrow");
    const std::string command = "stty cols 90; exec " + programPath("KvPeer").string() +
                                " --instance " + instance + " KvProfile.xml";
    const std::string status = "\rrunning: 1 of 13 reported, 0 failed, ";
    const TerminalRun run = runOnTerminalUntilRedrawn(dir.path(), command, status, gate);
    const ProcessResult& r = run.result;
    ASSERT_TRUE(run.redrawn) << r.out;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::size_t statuses = 0;
    for (std::size_t at = r.out.find(status); at != std::string::npos;
         at = r.out.find(status, at + 1)) {
        const std::string drawn =
            r.out.substr(at + 1, r.out.find_first_of("\r\n", at + 1) - at - 1);
        ++statuses;
        EXPECT_LT(drawn.size(), 90u) << drawn;
        EXPECT_TRUE(contains(drawn, "; still running: waiting-task-10")) << drawn;
        EXPECT_EQ(drawn.substr(drawn.size() - 5), " more") << drawn;
    }
    EXPECT_GE(statuses, 2u);
}

// The high-water mark of a process's resident memory in kB; 0 once it has ended.
long highWaterKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct TextRun {
    std::string out;
    long peakKb = 0;  // KvPeer's own, sampled while it ran
};

// KvPeer relaying --text FILE (or standard input from FILE for "-") with no task to run.
TextRun relayText(const TempDir& dir, const std::string& file, bool fromStandardInput) {
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({}));
    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = fromStandardInput ? platform::StreamTarget::file(dir / file)
                                   : platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(dir / "kvpeer.out");
    options.err = platform::StreamTarget::file(dir / "kvpeer.err");
    platform::ChildProcess peer(programPath("KvPeer"),
                                {"--instance", uniqueInstanceName("text"), "--text",
                                 fromStandardInput ? "-" : file, "KvProfile.xml"},
                                options);
    std::atomic<bool> ended{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!ended) {
            peak = std::max(peak.load(), highWaterKb(static_cast<pid_t>(peer.id())));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool done = waitFor(
        [&] {
            std::error_code ec;
            return !peer.running(ec);
        },
        std::chrono::seconds(240));
    ended = true;
    sampler.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(peer.exitStatus(), 0) << readFile(dir / "kvpeer.err");
    return {readFile(dir / "kvpeer.out"), peak};
}

// A large text reaches the runner's output byte for byte, its lines whole and in order, while
// KvPeer holds only a little of it at a time: its memory does not grow with the text's size.
TEST(KvPeerText, ALargeTextArrivesWholeWithMemoryThatDoesNotGrowWithIt) {
    TempDir dir;
    writeFile(dir / "line.txt", "one line\n");
    std::string text;
    for (int i = 0; text.size() < (std::size_t{48} << 20); ++i) {
        text += "text line " + std::to_string(i) + " of a large text, relayed whole\n";
        // Lines longer than what KvPeer takes at once, which can only come in pieces.
        if (i % 200000 == 7) text += std::string(700 * 1024, 'L') + "\n";
    }
    text += "the last line, without a line end";
    writeFile(dir / "large.txt", text);

    for (const bool fromStandardInput : {false, true}) {
        SCOPED_TRACE(fromStandardInput ? "standard input" : "a file");
        const TextRun small = relayText(dir, "line.txt", fromStandardInput);
        const TextRun large = relayText(dir, "large.txt", fromStandardInput);
        const std::size_t start = large.out.find('\n') + 1;
        ASSERT_TRUE(contains(large.out.substr(0, start), "KvPeer: running KvProfile.xml"));
        ASSERT_GE(large.out.size(), start + text.size());
        EXPECT_TRUE(large.out.compare(start, text.size(), text) == 0) << "the text, unchanged";
        EXPECT_EQ(large.out.substr(start + text.size()).rfind("\nSummary: 0 tasks reported", 0),
                  0u);
        ASSERT_GT(small.peakKb, 0);
        // The text is 48 MB: a KvPeer that held it would grow by about that much.
        EXPECT_LT(large.peakKb - small.peakKb, 16 * 1024)
            << "peak " << large.peakKb << " kB against " << small.peakKb << " kB";
    }
}

// Ctrl-C in a terminal signals the whole foreground process group; a supervisor may signal
// KvPeer alone. Either way the segments go, and so do the runner and its tasks.
struct StopCase {
    const char* name;
    int signal;
    bool wholeGroup;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class KvPeerStopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(KvPeerStopSignal, LeavesNoSegmentAndNoTaskBehind) {
    const StopCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                              {"long", "--pid=long.pid --sleep=60000", "Runs for a minute"}}));
    const std::string instance = uniqueInstanceName("stop");
    const fs::path out = dir / "kvpeer.out";

    // KvPeer leads a process group of its own, as a shell's job would.
    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(out);
    options.ownProcessGroup = true;
    platform::ChildProcess peer(programPath("KvPeer"),
                                {"--instance", instance, "--json", "r.json", "--junit", "j.xml",
                                 "--trace", "t.json", "--html", "r.html", "KvProfile.xml"},
                                options);
    const auto peerPid = static_cast<pid_t>(peer.id());

    // Running for real: one report shown, the long task started.
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), " quick "); })) << readFile(out);
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(dir / "long.pid") && !readFile(dir / "long.pid").empty(); }));
    const pid_t taskPid = static_cast<pid_t>(std::stol(readFile(dir / "long.pid")));
    ASSERT_TRUE(anySegmentExists(instance));

    ASSERT_EQ(::kill(c.wholeGroup ? -peerPid : peerPid, c.signal), 0);
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !peer.running(ec);
    }));
    EXPECT_EQ(peer.exitStatus(), -c.signal) << "ends by the signal it got";
    EXPECT_FALSE(anySegmentExists(instance));
    EXPECT_TRUE(waitFor([&] { return processGone(taskPid); })) << "task " << taskPid;
    expectRecordsOfACutOffRun(dir, "interrupted", "interrupted", 0);
    EXPECT_TRUE(contains(readFile(out), "; interrupted, ")) << readFile(out);
}

INSTANTIATE_TEST_SUITE_P(Signals, KvPeerStopSignal,
                         ::testing::Values(StopCase{"SIGINT_to_KvPeers_process_group", SIGINT,
                                                    true},
                                           StopCase{"SIGTERM_to_KvPeer_alone", SIGTERM, false}),
                         CaseName());

// A task that needs a moment to clean up after the stop request gets it, up to the grace
// period; what is left after that is killed.
TEST(KvPeerStop, TasksGetTheGracePeriodToCleanUp) {
    struct Case {
        const char* name;
        int cleanupMs;
        std::vector<std::string> options;
        bool cleanedUp;
    };
    const Case cases[] = {
        {"cleaning up within the grace", 1000, {}, true},
        {"cleaning up for longer than the grace", 120000, {"--grace", "0.5"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "out");
        const std::string cleanup = "--trap=" + std::to_string(SIGINT) +
                                    " --pid=trap.pid --cleanup=" + std::to_string(c.cleanupMs) +
                                    ":done.txt";
        writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                                                         {"trap", cleanup, "Cleans up"}}));
        const std::string instance = uniqueInstanceName("grace");
        std::vector<std::string> args = {"--instance", instance};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("KvProfile.xml");
        StartedProgram peer(programPath("KvPeer"), args, dir.path());
        ASSERT_TRUE(waitFor([&] { return contains(peer.outputSoFar(), " quick "); }));
        ASSERT_TRUE(waitFor(
            [&] { return fs::exists(dir / "trap.pid") && !readFile(dir / "trap.pid").empty(); }));
        const pid_t taskPid = static_cast<pid_t>(std::stol(readFile(dir / "trap.pid")));
        // The task's parent is the runner, whose parent is KvPeer.
        const pid_t peerPid = static_cast<pid_t>(parentOf(parentOf(taskPid)));
        ASSERT_GT(peerPid, 1);
        ASSERT_EQ(::kill(peerPid, SIGINT), 0);
        const ProcessResult r = peer.finish();
        EXPECT_EQ(fs::exists(dir / "done.txt"), c.cleanedUp) << r.out << r.err;
        // Once KvPeer has ended, nothing of its run is left.
        EXPECT_TRUE(processGone(taskPid)) << "task " << taskPid;
        EXPECT_FALSE(anySegmentExists(instance));
        ::kill(taskPid, SIGKILL);
    }
}

// A runner that dies by a signal cannot end its tasks itself: KvPeer ends them.
TEST(KvPeerStop, RunnerKilledBySignalLeavesNoTaskBehind) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"long", "--pid=long.pid --sleep=600000", "Runs for ten minutes"}}));
    const std::string instance = uniqueInstanceName("killed");
    StartedProgram peer(programPath("KvPeer"), {"--instance", instance, "KvProfile.xml"},
                        dir.path());
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(dir / "long.pid") && !readFile(dir / "long.pid").empty(); }));
    const pid_t taskPid = static_cast<pid_t>(std::stol(readFile(dir / "long.pid")));
    const pid_t runnerPid = static_cast<pid_t>(parentOf(taskPid));
    ASSERT_GT(runnerPid, 1);
    ASSERT_EQ(::kill(runnerPid, SIGKILL), 0);

    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    EXPECT_TRUE(contains(r.err, "KvTaskRunner was ended by signal 9")) << r.err;
    EXPECT_FALSE(anySegmentExists(instance));
    // Well before the task would end by itself.
    EXPECT_TRUE(waitFor([&] { return processGone(taskPid); }, std::chrono::seconds(120)))
        << "task " << taskPid;
    ::kill(taskPid, SIGKILL);
}

// --slurm needs srun; without it KvPeer stops before anything runs, as for any set-up failure.
TEST(KvPeerSlurm, WithoutSrunOnPathNothingRuns) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"a", "--out=ran", "A"}}));
    const std::string instance = uniqueInstanceName("nosrun");
    const ProcessResult r =
        runProgram("/usr/bin/env",
                   {"PATH=" + (dir / "empty").string(), programPath("KvPeer").string(), "--slurm",
                    "--instance", instance, "KvProfile.xml"},
                   dir.path());
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_TRUE(contains(r.err, "KvPeer: --slurm: srun is not on PATH")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
}

// KvPeer started as a job of its own would be, its output in a file.
struct PeerJob {
    PeerJob(const TempDir& dir, const std::string& instance, std::vector<std::string> args = {})
        : out(dir / "kvpeer.out"), process(start(dir, instance, out, std::move(args))) {}

    static platform::ChildProcess start(const TempDir& dir, const std::string& instance,
                                        const fs::path& out, std::vector<std::string> args) {
        platform::LaunchOptions options;
        options.startDir = dir.path();
        options.in = platform::StreamTarget::nullDevice();
        options.out = platform::StreamTarget::file(out);
        options.err = platform::StreamTarget::file(dir / "kvpeer.err");
        options.ownProcessGroup = true;
        args.insert(args.begin(), {"--instance", instance});
        args.push_back("KvProfile.xml");
        return platform::ChildProcess(programPath("KvPeer"), args, options);
    }
    pid_t pid() const { return static_cast<pid_t>(process.id()); }
    bool ended() {
        std::error_code ec;
        return !process.running(ec);
    }

    fs::path out;
    platform::ChildProcess process;
};

// Segments that a killed KvPeer could not remove.
void removeSegments(const std::string& instance) {
    for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
        boost::interprocess::shared_memory_object::remove(segmentName(instance, suffix).c_str());
    }
}

// Killed with SIGKILL, KvPeer cannot stop anything itself: the runner hears of its death, passes
// the request on, gives its tasks their grace, kills what is left and ends, wherever it waited.
TEST(KvPeerStop, AKilledKvPeerTakesItsRunWithIt) {
    struct Case {
        const char* name;
        const char* params;
        bool inHandshake;  // the runner waits for a report to be taken when KvPeer dies
    };
    const Case cases[] = {
        {"a task that ends when told", "--pid=task.pid --sleep=600000", false},
        {"a task that ignores the request", "--ignore=15 --pid=task.pid --sleep=600000", false},
        {"a runner waiting in the report handshake", "--pid=task.pid --sleep=600000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "out");
        writeFile(dir / "KvProfile.xml",
                  kvhTaskProfile({{"long", c.params, "Runs for ten minutes"},
                                  {"late", "--waitfile=gate --exit=0", "Ends at the gate"}}));
        const std::string instance = uniqueInstanceName("orphan");
        PeerJob peer(dir, instance);
        const pid_t taskPid = pidFrom(dir / "task.pid");
        ASSERT_GT(taskPid, 0);
        const pid_t runnerPid = static_cast<pid_t>(parentOf(taskPid));
        ASSERT_GT(runnerPid, 1);
        if (c.inHandshake) {
            // KvPeer stops taking reports; the late task's report then waits in the record.
            ASSERT_EQ(::kill(peer.pid(), SIGSTOP), 0);
            writeFile(dir / "gate", "");
            boost::interprocess::shared_memory_object segment(
                boost::interprocess::open_only,
                segmentName(instance, kControlSegmentSuffix).c_str(),
                boost::interprocess::read_only);
            boost::interprocess::mapped_region mapping(segment, boost::interprocess::read_only);
            const auto* record = static_cast<const ControlRecord*>(mapping.get_address());
            ASSERT_TRUE(
                waitFor([&] { return static_cast<const volatile char*>(record->taskId)[0] != 0; }));
        }
        ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return peer.ended(); }));

        // Within the runner's grace of 10 s and a generous margin.
        EXPECT_TRUE(waitFor([&] { return processGone(runnerPid) && processGone(taskPid); }))
            << "runner " << runnerPid << ", task " << taskPid;
        if (!processGone(taskPid)) ::kill(taskPid, SIGKILL);
        if (!processGone(runnerPid)) ::kill(runnerPid, SIGKILL);
        removeSegments(instance);
    }
}

// The runner passes a stop request on to its tasks and waits for them, so that a task's own
// clean-up is not cut short by the runner's end.
TEST(KvPeerStop, ATaskGetsTheTimeItNeedsToCleanUp) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"tidy", "--trap=2 --pid=task.pid --cleanup=1000:cleaned.txt",
                               "Cleans up for a second"}}));
    const std::string instance = uniqueInstanceName("tidy");
    PeerJob peer(dir, instance);
    const pid_t taskPid = pidFrom(dir / "task.pid");
    ASSERT_GT(taskPid, 0);
    ASSERT_EQ(::kill(peer.pid(), SIGINT), 0);
    ASSERT_TRUE(waitFor([&] { return peer.ended(); }));
    EXPECT_EQ(peer.process.exitStatus(), -SIGINT);
    EXPECT_EQ(readFile(dir / "cleaned.txt"), std::to_string(SIGINT));
    EXPECT_TRUE(contains(readFile(dir / "kvpeer.err"), "KvTaskRunner was ended by signal 2"))
        << readFile(dir / "kvpeer.err");
    EXPECT_TRUE(processGone(taskPid));
    EXPECT_FALSE(anySegmentExists(instance));
}

// A second stop request ends the run at once: KvPeer kills every process of the run itself
// rather than wait out the grace, and still writes the summary and the report files.
TEST(KvPeerStop, ASecondStopRequestEndsTheRunAtOnce) {
    TempDir dir;
    fs::create_directory(dir / "out");
    // The task holds the stop request back, so that its arrival can be seen.
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                              {"stubborn", "--trap=2 --pid=task.pid --sleep=3600000",
                               "Holds the stop back"}}));
    const std::string instance = uniqueInstanceName("second");
    PeerJob peer(dir, instance, {"--grace", "3600", "--json", "r.json", "--junit", "j.xml"});
    const fs::path& out = peer.out;
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), " quick "); })) << readFile(out);
    const pid_t taskPid = pidFrom(dir / "task.pid");
    ASSERT_GT(taskPid, 0);
    const pid_t peerPid = peer.pid();
    ASSERT_EQ(::kill(peerPid, SIGINT), 0);
    // The first request has reached the task through KvPeer and the runner: it is pending there.
    const auto sigintPending = [&] {
        std::istringstream status(readFile(fs::path("/proc") / std::to_string(taskPid) / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                if ((std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor(sigintPending));
    ASSERT_EQ(::kill(peerPid, SIGINT), 0);
    ASSERT_TRUE(waitFor([&] { return peer.ended(); }));
    EXPECT_EQ(peer.process.exitStatus(), -SIGINT);
    EXPECT_TRUE(waitFor([&] { return processGone(taskPid); })) << "task " << taskPid;
    EXPECT_TRUE(contains(readFile(out), "; interrupted, 1 task not reported")) << readFile(out);
    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    ASSERT_FALSE(json.empty());
    // Killed by KvPeer, not ended by the request after the runner's own grace.
    EXPECT_TRUE(contains(json.back(), "KvTaskRunner was ended by signal 9")) << json.back();
    EXPECT_TRUE(contains(json.back(), "\"exitCode\":" + std::to_string(128 + SIGINT)))
        << json.back();
    EXPECT_TRUE(fs::exists(dir / "j.xml"));
    EXPECT_FALSE(anySegmentExists(instance));
}

// A PID that runs nowhere and never will.
std::string deadPid() {
    // Above the most process numbers Linux ever gives (PID_MAX_LIMIT, 2^22): a PID of an ended
    // child would soon be another process's on a machine starting many, as a suite in parallel.
    // Each call has its own, so that what one test holds a lock for is not another's.
    static unsigned calls = 0;
    return std::to_string((1ul << 22) + 1 + static_cast<unsigned long>(::getpid()) * 64 + calls++);
}

// An instance name shaped as those KvPeer makes, whose PID is `pid`, fresh for each call.
std::string kvpeerShapedInstance(const std::string& pid) {
    std::ostringstream name;
    name << "KvPeer-" << pid << '-' << std::hex << std::random_device()() << ::getpid();
    return name.str();
}

void createSegment(const std::string& name) {
    boost::interprocess::shared_memory_object segment(
        boost::interprocess::create_only, name.c_str(), boost::interprocess::read_write);
    segment.truncate(64);
}

bool segmentExists(const std::string& name) {
    try {
        boost::interprocess::shared_memory_object(boost::interprocess::open_only, name.c_str(),
                                                  boost::interprocess::read_only);
        return true;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

// Where a run of `instance` keeps its lock file.
fs::path lockFileOf(const std::string& instance) {
    return kvpeer::segmentFile(kvpeer::lockFileName(instance));
}

// A run of one task that ends at once, in a folder of its own, beside whatever else runs.
ProcessResult runAnotherKvPeer(const std::string& tag) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
    return runProgram(programPath("KvPeer"),
                      {"--instance", uniqueInstanceName(tag), "KvProfile.xml"}, dir.path());
}

// What a KvPeer killed outright left (segments of the names it picks itself, aside files of its
// report names, its --slurm folder) is removed by the next run of the same user, with a line;
// what names a PID still running, the segments of a named instance, and segments without a
// lock file that no one holds are never touched.
TEST(KvPeerLitter, WhatAKilledKvPeerLeftIsRemovedByTheNextRun) {
    namespace bip = boost::interprocess;
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
    const std::string dead = deadPid();
    const std::string alive = std::to_string(::getpid());

    // A killed run's lock file, written and held by no one.
    const std::string deadInstance = kvpeerShapedInstance(dead);
    writeFile(lockFileOf(deadInstance), "KvPeer\n");
    const std::string deadSegment = deadInstance + kControlSegmentSuffix;
    const std::string aliveSegment = "KvPeer-" + alive + "-5eed1e" + kOutputSegmentSuffix;
    const std::string namedSegment = uniqueInstanceName("litter") + kControlSegmentSuffix;
    // An older KvPeer's, or a named instance shaped like KvPeer's names: nothing says it is over.
    const std::string locklessSegment = kvpeerShapedInstance(dead) + kControlSegmentSuffix;
    const std::string segments[] = {deadSegment, aliveSegment, namedSegment, locklessSegment};
    for (const auto& name : segments) createSegment(name);
    const fs::path deadPart = dir / (".r.json." + dead + "-0123abcd.part");
    const fs::path alivePart = dir / (".r.json." + alive + "-0123abcd.part");
    const fs::path otherPart = dir / (".notes.txt." + dead + "-0123abcd.part");
    for (const auto& part : {deadPart, alivePart, otherPart}) writeFile(part, "{");
    const fs::path deadFolder = fs::temp_directory_path() / ("KvPeer-run-" + dead + "-Ab3xYz");
    fs::create_directory(deadFolder);
    writeFile(deadFolder / "profile.xml", "<BuildSet/>");

    const ProcessResult r = runProgram(
        programPath("KvPeer"),
        {"--instance", uniqueInstanceName("litter"), "--json", "r.json", "KvProfile.xml"},
        dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Another KvPeer of this machine may have removed the segment first; the aside file is
    // this folder's alone.
    EXPECT_TRUE(
        contains(r.litterLine, "KvPeer: removed what KvPeers that no longer run left behind: "))
        << r.err;
    EXPECT_TRUE(contains(r.litterLine, "1 unfinished report file")) << r.litterLine;
    EXPECT_FALSE(segmentExists(deadSegment));
    EXPECT_FALSE(fs::exists(lockFileOf(deadInstance)));
    EXPECT_FALSE(fs::exists(deadPart));
    EXPECT_FALSE(fs::exists(deadFolder));
    EXPECT_TRUE(segmentExists(aliveSegment));
    EXPECT_TRUE(segmentExists(namedSegment));
    EXPECT_TRUE(segmentExists(locklessSegment));
    EXPECT_TRUE(fs::exists(alivePart));
    EXPECT_TRUE(fs::exists(otherPart)) << "not beside a report name of this run";
    for (const auto& name : segments) bip::shared_memory_object::remove(name.c_str());
    boost::system::error_code ec;
    fs::remove_all(deadFolder, ec);
    fs::remove(lockFileOf(deadInstance), ec);
}

// A run started with --instance shaped like the names KvPeer makes, whose PID runs nowhere,
// keeps its segments while another KvPeer starts and ends beside it, and ends well.
TEST(KvPeerLitter, ALiveRunOfAKvPeerShapedInstanceKeepsItsSegments) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"gated", "--waitfile=gate --exit=0", "Ends at the gate"}}));
    const std::string instance = kvpeerShapedInstance(deadPid());
    const std::string segments[] = {segmentName(instance, kControlSegmentSuffix),
                                    segmentName(instance, kOutputSegmentSuffix)};
    PeerJob peer(dir, instance);
    ASSERT_TRUE(waitFor([&] { return segmentExists(segments[0]) && segmentExists(segments[1]); }))
        << readFile(dir / "kvpeer.err");

    const ProcessResult r = runAnotherKvPeer("beside");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(segmentExists(segments[0]));
    EXPECT_TRUE(segmentExists(segments[1]));

    writeFile(dir / "gate", "");
    ASSERT_TRUE(waitFor([&] { return peer.ended(); }));
    EXPECT_EQ(peer.process.exitStatus(), 0) << readFile(dir / "kvpeer.err");
    EXPECT_TRUE(contains(readFile(peer.out), " ok     gated ")) << readFile(peer.out);
    EXPECT_FALSE(anySegmentExists(instance));
}

// A process that holds the lock of a run of `instance`, as that run does, until it is killed:
// a run of another PID namespace, where the PID its names carry may be anyone's or no one's.
class LockHolder {
  public:
    explicit LockHolder(const std::string& instance) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            try {
                const kvpeer::RunLock lock(instance);
                const char held = 'h';
                if (::write(ready[1], &held, 1) == 1) {
                    for (;;) ::pause();
                }
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char held = 0;
        if (pid > 0 && ::read(ready[0], &held, 1) != 1) held = 0;
        ::close(ready[0]);
        holding = held == 'h';
    }
    ~LockHolder() { kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool holds() const noexcept { return holding; }
    // Kills the holder outright and reaps it: its lock file stays, held by no one.
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        holding = false;
    }

  private:
    pid_t pid = -1;
    bool holding = false;
};

// What a run whose lock is held made is kept, whatever PID its names carry, a running one or
// one that runs nowhere; once the holder is killed outright, the next run removes all of it.
TEST(KvPeerLitter, WhatAHeldLockVouchesForIsKeptUntilItsHolderIsGone) {
    const std::string ownPid = std::to_string(::getpid());
    for (const std::string& pid : {deadPid(), ownPid}) {
        SCOPED_TRACE("PID in the names: " + pid);
        TempDir dir;
        fs::create_directory(dir / "out");
        writeFile(dir / "KvProfile.xml", kvhTaskProfile({{"only", "--exit=0", "The only task"}}));
        const std::string instance = kvpeerShapedInstance(pid);
        LockHolder holder(instance);
        ASSERT_TRUE(holder.holds());
        const std::string segments[] = {segmentName(instance, kControlSegmentSuffix),
                                        segmentName(instance, kOutputSegmentSuffix)};
        for (const auto& name : segments) createSegment(name);
        const fs::path part = dir / (".r.json." + pid + "-0123abcd.part");
        writeFile(part, "{");
        const fs::path folder = fs::temp_directory_path() /
                                ("KvPeer-run-" + pid + "-" + fs::unique_path("%%%%%%").string());
        fs::create_directory(folder);
        const auto allThere = [&] {
            return segmentExists(segments[0]) && segmentExists(segments[1]) &&
                   fs::exists(lockFileOf(instance)) && fs::exists(part) && fs::exists(folder);
        };
        const std::vector<std::string> args = {"--instance", uniqueInstanceName("held"), "--json",
                                               "r.json", "KvProfile.xml"};

        ProcessResult r = runProgram(programPath("KvPeer"), args, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(allThere()) << r.litterLine;

        // Any KvPeer of this machine may remove it from now on.
        holder.kill();
        r = runProgram(programPath("KvPeer"), args, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(segmentExists(segments[0]));
        EXPECT_FALSE(segmentExists(segments[1]));
        EXPECT_FALSE(fs::exists(lockFileOf(instance)));
        // A PID that runs here keeps its aside file and folder, lock or not.
        EXPECT_EQ(fs::exists(part), pid == ownPid);
        EXPECT_EQ(fs::exists(folder), pid == ownPid);

        for (const auto& name : segments) {
            boost::interprocess::shared_memory_object::remove(name.c_str());
        }
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove(lockFileOf(instance), ec);
    }
}

// KvPeer killed outright while its own instance's run goes on: the next run removes its
// segments and its lock file.
TEST(KvPeerLitter, TheNextRunRemovesTheSegmentsOfAKilledKvPeer) {
    TempDir dir;
    KilledAtEnd leftovers;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"long", "--pid=task.pid --sleep=600000", "Runs for ten minutes"}}));
    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(dir / "kvpeer.out");
    options.err = platform::StreamTarget::file(dir / "kvpeer.err");
    options.ownProcessGroup = true;
    platform::ChildProcess peer(programPath("KvPeer"), {"KvProfile.xml"}, options);
    const pid_t taskPid = leftovers.add(pidFrom(dir / "task.pid"));
    ASSERT_GT(taskPid, 0) << readFile(dir / "kvpeer.err");
    leftovers.add(static_cast<pid_t>(parentOf(taskPid)));
    // The instance it made: "running KvProfile.xml as instance NAME: 1 task, ...".
    const std::string head = "KvPeer: running KvProfile.xml as instance ";
    std::string instance;
    ASSERT_TRUE(waitFor([&] {
        const std::string out = readFile(dir / "kvpeer.out");
        const std::size_t at = out.find(head);
        if (at == std::string::npos) return false;
        const std::size_t from = at + head.size();
        instance = out.substr(from, out.find(':', from) - from);
        return true;
    })) << readFile(dir / "kvpeer.out");
    ASSERT_EQ(instance.rfind("KvPeer-" + std::to_string(peer.id()) + "-", 0), 0u) << instance;
    ASSERT_TRUE(anySegmentExists(instance));
    ASSERT_TRUE(fs::exists(lockFileOf(instance)));

    ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !peer.running(ec);
    }));
    // Any KvPeer of this machine may remove what it left from now on; the next one surely does.

    const ProcessResult r = runAnotherKvPeer("next");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(anySegmentExists(instance)) << r.litterLine;
    EXPECT_FALSE(fs::exists(lockFileOf(instance)));
    removeSegments(instance);
}

// The processes a task started get the stop with it, as members of its process group: killed
// with SIGKILL, KvPeer cannot stop them itself, but the runner, told of its death, passes the
// request to the task's whole group.
TEST(KvPeerStop, AKilledKvPeerLeavesNoProcessThatItsTasksStarted) {
    TempDir dir;
    KilledAtEnd leftovers;
    const std::string kvh = programPath("kvh_task").string();
    writeShellProfile(
        dir.path(),
        {{"family", kvh + " --pid=child.pid --sleep=600000 &\n" +  //
                        "sh -c '" + kvh + " --pid=grandchild.pid --sleep=600000 & wait' &\n" +
                        "wait\n"}});
    const std::string instance = uniqueInstanceName("family");
    PeerJob peer(dir, instance);
    const pid_t child = leftovers.add(pidFrom(dir / "child.pid"));
    const pid_t grandchild = leftovers.add(pidFrom(dir / "grandchild.pid"));
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return peer.ended(); }));
    EXPECT_TRUE(waitFor([&] { return processGone(child) && processGone(grandchild); }))
        << "child " << child << ", grandchild " << grandchild;
    removeSegments(instance);
}

// What the grace did not end, KvPeer kills: every process of the run, also one that ignores the
// request and one that left its task's process group and session.
TEST(KvPeerStop, AfterTheGraceKvPeerKillsEveryProcessOfTheRun) {
    TempDir dir;
    KilledAtEnd leftovers;
    const std::string kvh = programPath("kvh_task").string();
    writeShellProfile(
        dir.path(),
        {{"stubborn", kvh + " --ignore=2 --ignore=15 --pid=child.pid --sleep=600000 &\n" +
                          "setsid " + kvh + " --pid=escaped.pid --sleep=600000 &\n" + "wait\n"}});
    const std::string instance = uniqueInstanceName("lastresort");
    StartedProgram peer(programPath("KvPeer"),
                        {"--instance", instance, "--grace", "0.5", "KvProfile.xml"}, dir.path());
    const pid_t child = leftovers.add(pidFrom(dir / "child.pid"));
    const pid_t escaped = leftovers.add(pidFrom(dir / "escaped.pid"));
    ASSERT_GT(child, 0);
    ASSERT_GT(escaped, 0);
    ASSERT_NE(::getsid(escaped), ::getsid(child)) << "a session of its own";
    ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), SIGINT), 0);
    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, -SIGINT) << r.out << r.err;
    // Once KvPeer has ended, nothing of its run is left.
    EXPECT_TRUE(processGone(child)) << "child " << child;
    EXPECT_TRUE(processGone(escaped)) << "escaped " << escaped;
}

// A task that reads the terminal, or stops itself as a shell's job control would, cannot stop
// the run: tasks have no controlling terminal (a read of /dev/tty fails) and a stop signal to
// one of them is dropped. Run on a pseudo-terminal (script(1)), by KvPeer and by the runner alone
// in the terminal's foreground.
TEST(KvPeerTerminal, ATaskThatTouchesTheTerminalCannotStopTheRun) {
    struct Case {
        const char* name;
        bool throughKvPeer;
    };
    for (const Case& c : {Case{"through KvPeer", true}, Case{"the runner alone", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeShellProfile(dir.path(), {{"reader", "read line < /dev/tty\n"},
                                       {"stopper",
                                        "kill -TTIN $$; kill -TTOU $$; kill -TSTP $$\n"
                                        "echo survived\n"}});
        const std::string instance = uniqueInstanceName("tty");
        const std::string command =
            c.throughKvPeer
                ? programPath("KvPeer").string() + " --instance " + instance + " KvProfile.xml"
                : programPath("KvTaskRunner").string() + " KvProfile.xml";
        StartedProgram terminal("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"},
                                dir.path());
        const ProcessResult r = terminal.finish();
        EXPECT_EQ(r.exitCode, 1) << "the reader failed\n" << r.out;
        EXPECT_EQ(readFile(dir / "out" / "stopper.txt"), "survived\n");
        if (c.throughKvPeer) {
            EXPECT_TRUE(contains(r.out, " FAILED reader ")) << r.out;
            EXPECT_TRUE(contains(r.out, " ok     stopper ")) << r.out;
        }
    }
}

}  // namespace
}  // namespace kv::test
