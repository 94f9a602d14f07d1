// KvPeer's controls that put the launcher around every task, end to end: -j (job slots, also
// those of a make that runs KvPeer), --task-timeout, --retries, --capture-stderr, and a run
// stopped (Ctrl-C, --timeout) while tasks run and wait, which leaves no process, no slot and no
// folder behind. The tasks are shell commands, so that they can note when they run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "support/posix/KvPeerRunFixture.h"
#include "support/posix/PrivateTmpdir.h"
#include "support/posix/Processes.h"

namespace kv::test {
namespace {

// A folder of its own for KvPeer's private folders (TMPDIR), so that what is left is seen.
class KvPeerLauncher : public KvPeerRunFixture {
  protected:
    KvPeerLauncher() : KvPeerRunFixture("launcher") {}

    // Each task's script runs by /bin/sh -c in the profile's folder.
    void writeProfile(const std::vector<ShellTask>& tasks) {
        writeShellProfile(dir.path(), tasks, ScriptPassing::CommandLine);
    }

    // The most tasks that ran at once, from the lines "start" and "end" they append to `log`.
    std::size_t mostAtOnce(const std::string& log = "log") const {
        std::size_t running = 0;
        std::size_t most = 0;
        for (const auto& line : lines(readFile(dir / log))) {
            running = line == "start" ? running + 1 : running - 1;
            most = std::max(most, running);
        }
        return most;
    }

    std::map<std::string, boost::json::object> reports(const std::string& name) const {
        std::map<std::string, boost::json::object> byId;
        for (const auto& line : lines(readFile(dir / name))) {
            const boost::json::object record = boost::json::parse(line).as_object();
            if (record.at("record").as_string() == "report") {
                byId[std::string(record.at("id").as_string())] = record;
            }
        }
        return byId;
    }

    void expectNothingLeft() {
        EXPECT_FALSE(anySegmentExists(instance));
        EXPECT_EQ(tmp.runFolders(), std::vector<fs::path>{}) << "left behind";
    }
};

// A task that notes its start and end in `log` around a sleep of `seconds`.
std::string notedSleep(const std::string& log = "log", const char* seconds = "0.3") {
    return "echo start >> " + log + "; sleep " + seconds + "; echo end >> " + log;
}

TEST_F(KvPeerLauncher, JobsBoundTheTasksRunningAtOnce) {
    for (const std::size_t jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        fs::remove(dir / "log");
        std::vector<ShellTask> tasks;
        for (int i = 0; i < 6; ++i) tasks.push_back({"t" + std::to_string(i), notedSleep()});
        writeProfile(tasks);
        const ProcessResult r = runPeer({"-j", std::to_string(jobs), "--json", "r.json"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(mostAtOnce(), jobs);
        EXPECT_EQ(reports("r.json").size(), 6u);
        // Each task's time counts from its slot ("start"): one at a time, each slot is taken
        // after the task before it has slept its 0.3 s.
        if (jobs == 1) {
            std::vector<double> starts;
            for (const auto& [id, report] : reports("r.json")) {
                starts.push_back(report.at("start").to_number<double>());
            }
            std::sort(starts.begin(), starts.end());
            for (std::size_t i = 1; i < starts.size(); ++i) {
                EXPECT_GE(starts[i] - starts[i - 1], 0.3) << i;
            }
        }
        expectNothingLeft();
    }
}

// The trace draws each task from its slot, as the launcher told it, and says so.
TEST_F(KvPeerLauncher, TraceDrawsEachTaskFromItsSlot) {
    writeProfile({{"t0", notedSleep()}, {"t1", notedSleep()}, {"t2", notedSleep()}});
    const ProcessResult r = runPeer({"-j", "1", "--json", "r.json", "--trace", "t.json"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::map<std::string, boost::json::object> json = reports("r.json");
    const boost::json::object trace = boost::json::parse(readFile(dir / "t.json")).as_object();
    EXPECT_EQ(std::string(trace.at("otherData").at("times").as_string())
                  .rfind("every task from when its launcher started it", 0),
              0u);
    std::size_t tasks = 0;
    for (const boost::json::value& value : trace.at("traceEvents").as_array()) {
        const boost::json::object& event = value.as_object();
        if (event.at("ph").as_string() != "X" || event.at("cat").as_string() == "run") continue;
        ++tasks;
        const std::string id(event.at("name").as_string());
        EXPECT_TRUE(event.at("args").at("startKnown").as_bool()) << id;
        // The JSON report keeps milliseconds, the trace microseconds.
        const double start = json.at(id).at("start").to_number<double>();
        EXPECT_NEAR(static_cast<double>(event.at("ts").as_int64()) / 1e6, start, 0.001) << id;
    }
    EXPECT_EQ(tasks, 3u);
    expectNothingLeft();
}

// A task that is make shares KvPeer's slots (the jobserver in MAKEFLAGS), and KvPeer under make
// takes its slots from that make.
TEST_F(KvPeerLauncher, MakeSharesTheSlotsBothWays) {
    std::string makefile = "all: a b c d\n";
    for (const char* job : {"a", "b", "c", "d"}) {
        makefile += std::string(job) + ":\n\t@" + notedSleep("../log") + "\n";
    }
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub" / "Makefile", makefile);
    // A task that is make, beside two plain tasks, with 3 slots.
    writeProfile({{"make", "make -s -C sub"},
                  {"p1", notedSleep("log", "1")},
                  {"p2", notedSleep("log", "1")}});
    ProcessResult r = runPeer({"-j", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(mostAtOnce(), 3u);
    EXPECT_FALSE(contains(readFile(dir / "out" / "make.txt"), "jobserver"));

    // KvPeer in a recipe of make -j2 (one slot of make's own, one in its jobserver, which
    // KvPeer's tasks take): one task at a time, whatever -j says.
    fs::remove(dir / "log");
    std::vector<ShellTask> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back({"t" + std::to_string(i), notedSleep()});
    writeProfile(tasks);
    std::string recipe = "+" + programPath("KvPeer").string();
    for (const auto& arg : peerArgs({"-j", "8"})) recipe += " '" + arg + "'";
    writeFile(dir / "Makefile", "run:\n\t" + recipe + "\n");
    r = runProgram("/usr/bin/env", {"MAKEFLAGS=", "make", "-s", "-j2", "run"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(mostAtOnce(), 1u);
    EXPECT_FALSE(contains(r.err, "warning")) << r.err;
    expectNothingLeft();
}

TEST_F(KvPeerLauncher, TimeLimitRetriesAndStandardErrorAreTheLaunchersWord) {
    writeProfile({
        {"slow", "echo begun; sleep 600"},
        {"exits124", "exit 124"},
        {"flaky", "n=$(cat n 2>/dev/null || echo 0); echo $((n+1)) > n; echo try; [ $n -ge 1 ]"},
        {"noisy", "echo out; echo err >&2"},
    });
    const ProcessResult r = runPeer({"--task-timeout", "1", "--grace", "1", "--retries", "1",
                                     "--capture-stderr", "--json", "r.json", "--junit", "r.xml"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "FAILED slow      timed out")) << r.out;
    EXPECT_TRUE(contains(r.out, "FAILED exits124  exit 124")) << r.out;
    EXPECT_TRUE(contains(r.out, "(flaky: passed on attempt 2)")) << r.out;

    auto byId = reports("r.json");
    ASSERT_EQ(byId.size(), 4u);
    EXPECT_TRUE(byId["slow"].at("timedOut").as_bool());
    EXPECT_EQ(byId["slow"].at("attempts").to_number<int>(), 2);
    // Its own exit code 124 is no time limit.
    EXPECT_FALSE(byId["exits124"].contains("timedOut"));
    EXPECT_TRUE(byId["flaky"].at("flaky").as_bool());
    EXPECT_EQ(byId["flaky"].at("exitCode").to_number<int>(), 0);
    // One attempt: nothing to say.
    EXPECT_FALSE(byId["noisy"].contains("attempts"));
    EXPECT_FALSE(byId["noisy"].contains("flaky"));

    // The output files keep every attempt, and standard error.
    EXPECT_EQ(readFile(dir / "out" / "flaky.txt"),
              "try\n----- KvLaunch: attempt 2 of 2 -----\ntry\n");
    EXPECT_EQ(readFile(dir / "out" / "noisy.txt"), "out\nerr\n");
    EXPECT_TRUE(contains(readFile(dir / "out" / "slow.txt"),
                         "KvLaunch: the task timed out after 1 s; stopping it"));

    boost::property_tree::ptree junit;
    boost::property_tree::read_xml((dir / "r.xml").string(), junit);
    std::map<std::string, boost::property_tree::ptree> cases;
    for (const auto& [name, child] : junit.get_child("testsuites.testsuite")) {
        if (name == "testcase") cases[child.get<std::string>("<xmlattr>.name")] = child;
    }
    EXPECT_EQ(cases["slow"].get<std::string>("failure.<xmlattr>.type"), "timeout");
    EXPECT_EQ(cases["exits124"].get<std::string>("failure.<xmlattr>.type"), "exit code");
    EXPECT_FALSE(cases["flaky"].get_child_optional("failure"));
    EXPECT_TRUE(contains(readFile(dir / "r.xml"), "name=\"flaky\" value=\"true\""));
    expectNothingLeft();
}

// The parent of process `pid` (from /proc); 0 when it is gone.
pid_t parentOf(pid_t pid) {
    try {
        const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
        // "PID (COMMAND) STATE PPID ...": the command may hold blanks, so count from its end.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        return static_cast<pid_t>(parent);
    } catch (const std::exception&) {
        return 0;
    }
}

// The slot of a launcher killed outright comes back: with one slot, each task's launcher is
// killed in turn while its tool runs, and the next task still gets the slot.
TEST_F(KvPeerLauncher, SlotOfALauncherKilledOutrightComesBack) {
    // A sleep of a length no other test uses, to be told apart.
    writeProfile({{"a", "echo $$ > a.pid; sleep 617"},
                  {"b", "echo $$ > b.pid; sleep 617"},
                  {"c", "echo $$ > c.pid; sleep 617"}});
    StartedProgram peer(programPath("KvPeer"), peerArgs({"-j", "1", "--json", "r.json"}),
                        dir.path());
    std::vector<std::string> killed;
    for (int round = 0; round < 3; ++round) {
        std::string running;
        ASSERT_TRUE(waitFor([&] {
            for (const char* id : {"a", "b", "c"}) {
                const fs::path file = dir / (std::string(id) + ".pid");
                if (std::find(killed.begin(), killed.end(), id) == killed.end() &&
                    fs::exists(file) && !readFile(file).empty()) {
                    running = id;
                    return true;
                }
            }
            return false;
        })) << "no task got the slot after "
            << killed.size() << " launchers were killed";
        const pid_t tool = static_cast<pid_t>(std::stol(readFile(dir / (running + ".pid"))));
        const pid_t launcher = parentOf(tool);
        ASSERT_GT(launcher, 0);
        ASSERT_EQ(::kill(launcher, SIGKILL), 0);
        killed.push_back(running);
    }
    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    for (const auto& [id, report] : reports("r.json")) {
        EXPECT_EQ(report.at("exitCode").to_number<int>(), -SIGKILL) << id;
    }
    // What the tools started (their sleeps) went with them.
    EXPECT_TRUE(waitFor([&] { return !processLeft("sleep 617"); })) << "a tool's child is left";
    expectNothingLeft();
}

// A run stopped while one task runs and the others wait for its slot leaves nothing behind: no
// process, no slot, no folder, no segment.
TEST_F(KvPeerLauncher, StoppedRunLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;    // sent to KvPeer once the task runs; 0: none
        int exitCode;  // KvPeer's (-N: ended by signal N)
    };
    const Case cases[] = {
        {"Ctrl-C", {}, SIGINT, -SIGINT},
        {"SIGTERM", {}, SIGTERM, -SIGTERM},
        {"--timeout", {"--timeout", "2"}, 0, 124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "running.pid");
        writeProfile({{"a", "echo $$ > running.pid; sleep 600"},
                      {"b", "echo $$ > running.pid; sleep 600"},
                      {"c", "echo $$ > running.pid; sleep 600"}});
        std::vector<std::string> args = {"-j", "1", "--grace", "5", "--json", "r.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        StartedProgram peer(programPath("KvPeer"), peerArgs(args), dir.path());
        ASSERT_TRUE(waitFor([&] {
            return fs::exists(dir / "running.pid") && !readFile(dir / "running.pid").empty();
        }));
        const pid_t task = static_cast<pid_t>(std::stol(readFile(dir / "running.pid")));
        if (c.signal != 0) {
            ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), c.signal), 0);
        }
        const ProcessResult r = peer.finish();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_TRUE(waitFor([&] { return ::kill(task, 0) != 0; })) << "the task runs on";
        // No launcher of the run is left, waiting or not: each names the run's folder.
        EXPECT_TRUE(waitFor([&] { return !processLeft(tmp.path().string()); }))
            << "a launcher is left";
        EXPECT_TRUE(contains(readFile(dir / "r.json"), "\"status\":\"")) << "recorded as cut off";
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace kv::test
