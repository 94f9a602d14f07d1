// KvLaunch, the launcher KvPeer puts around a task, run as a real process: its exit code, time
// limit, retries, standard error, job slots (with make 4.3 as a jobserver client) and stop
// requests, and the channel lines that tell KvPeer what happened. With --slurm, a stand-in srun
// on PATH records what the launcher hands it (the tests against a real cluster are in
// tests/slurm/).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/launch/ChannelReader.h"
#include "tools/launcher/Channel.h"
#include "tools/launcher/LaunchCommand.h"

namespace kv::test {
namespace {

using launch::ChannelEvent;
using launch::ChannelEventKind;

// The events of a channel file, each as "EVENT ATTEMPT CODE"; a start's code, the tool's
// process id, as 0 once checked to be a process id other than the launcher's.
std::vector<std::string> channelEvents(const fs::path& file) {
    std::vector<std::string> events;
    for (const auto& event : kvpeer::ChannelReader(file).take()) {
        std::int32_t code = event.code;
        if (event.kind == launch::ChannelEventKind::start) {
            EXPECT_GT(code, 0);
            EXPECT_NE(code, event.pid);
            code = 0;
        }
        events.push_back(std::string(launch::channelEventName(event.kind)) + " " +
                         std::to_string(event.attempt) + " " + std::to_string(code));
    }
    return events;
}

// A folder with an empty channel file, as KvPeer prepares one.
class LauncherFixture : public ::testing::Test {
  protected:
    LauncherFixture() { writeFile(channel(), ""); }

    fs::path channel() const { return dir / "channel"; }
    std::string channelOption() const { return "--channel=" + channel().string(); }

    // KvLaunch with `options`, then "--" and /bin/sh -c SCRIPT.
    ProcessResult launchShell(std::vector<std::string> options, const std::string& script) {
        options.push_back("--position=3");
        options.push_back(channelOption());
        for (const char* word : {"--", "/bin/sh", "-c"}) options.emplace_back(word);
        options.push_back(script);
        return runProgram(programPath("KvLaunch"), options, dir.path());
    }

    TempDir dir;
};

TEST_F(LauncherFixture, EndsAsTheToolsLastAttemptAndSaysWhatHappened) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string script;
        int exitCode;  // the launcher's (-N: ended by signal N)
        std::string out;
        std::vector<std::string> events;
    };
    // Each attempt counts itself in the file "n"; the script sees the count so far.
    const std::string count = "n=$(cat n 2>/dev/null || echo 0); n=$((n+1)); echo $n > n; ";
    const Case cases[] = {
        {"passes", {}, "echo out; echo err >&2", 0, "out\n", {"start 1 0", "end 1 0", "done 1 0"}},
        {"fails", {}, "exit 3", 3, "", {"start 1 0", "end 1 3", "done 1 3"}},
        {"ended by a signal",
         {},
         "kill -SEGV $$",
         -SIGSEGV,
         "",
         {"start 1 0", "end 1 -11", "done 1 -11"}},
        {"standard error captured",
         {"--capture-stderr"},
         "echo out; echo err >&2",
         0,
         "out\nerr\n",
         {"start 1 0", "end 1 0", "done 1 0"}},
        {"passes on the third attempt",
         {"--retries=3"},
         count + "echo attempt $n; [ $n -ge 3 ]",
         0,
         "attempt 1\n----- KvLaunch: attempt 2 of 4 -----\nattempt 2\n"
         "----- KvLaunch: attempt 3 of 4 -----\nattempt 3\n",
         {"start 1 0", "end 1 1", "start 2 0", "end 2 1", "start 3 0", "end 3 0", "done 3 0"}},
        {"fails every attempt",
         {"--retries=1"},
         count + "exit 5",
         5,
         "----- KvLaunch: attempt 2 of 2 -----\n",
         {"start 1 0", "end 1 5", "start 2 0", "end 2 5", "done 2 5"}},
        // The time limit is the launcher's word, not an exit code: a tool of its own exiting with
        // 124 is no timeout.
        {"exits with 124 itself",
         {"--task-timeout=60"},
         "exit 124",
         124,
         "",
         {"start 1 0", "end 1 124", "done 1 124"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(channel(), "");
        fs::remove(dir / "n");
        const ProcessResult r = launchShell(c.options, c.script);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(channelEvents(channel()), c.events);
    }
}

// A tool over its time limit is stopped with SIGTERM and, should it not end within the grace,
// killed, with every process it started (its process group), then retried as any failure.
TEST_F(LauncherFixture, TimeLimitStopsThenKillsTheToolsWholeGroup) {
    struct Case {
        const char* name;
        std::string trap;  // the tool's reaction to SIGTERM
    };
    const Case cases[] = {
        {"ends on SIGTERM", ""},
        {"ignores SIGTERM", "trap '' TERM; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(channel(), "");
        fs::remove(dir / "child.pid");
        const ProcessResult r =
            launchShell({"--task-timeout=0.5", "--grace=0.5", "--retries=1"},
                        c.trap + "sleep 600 & echo $! > child.pid; while :; do sleep 0.05; done");
        EXPECT_EQ(r.exitCode, 124);
        EXPECT_TRUE(contains(r.out, "KvLaunch: the task timed out after 0.5 s")) << r.out;
        EXPECT_TRUE(contains(r.out, "----- KvLaunch: attempt 2 of 2 -----")) << r.out;
        EXPECT_EQ(channelEvents(channel()),
                  (std::vector<std::string>{"start 1 0", "timeout 1 0", "end 1 124", "start 2 0",
                                            "timeout 2 0", "end 2 124", "done 2 124"}));
        const pid_t child = static_cast<pid_t>(std::stol(readFile(dir / "child.pid")));
        EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; })) << "the tool's child runs on";
    }
}

// A stop request reaches the tool (the same signal) and ends the launcher by it; no further
// attempt follows.
TEST_F(LauncherFixture, StopRequestReachesTheToolAndEndsTheLauncherByIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        writeFile(channel(), "");
        fs::remove(dir / "ready");
        StartedProgram launcher(
            programPath("KvLaunch"),
            {"--retries=2", channelOption(), "--position=1", "--", "/bin/sh", "-c",
             "for s in INT TERM HUP; do trap \"echo $s > got; exit 7\" $s; done; touch ready; "
             "while :; do sleep 0.05; done"},
            dir.path());
        ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "ready"); }));
        ASSERT_EQ(::kill(static_cast<pid_t>(launcher.id()), signal), 0);
        const ProcessResult r = launcher.finish();
        EXPECT_EQ(r.exitCode, -signal);
        const char* name = signal == SIGINT ? "INT\n" : signal == SIGTERM ? "TERM\n" : "HUP\n";
        EXPECT_EQ(readFile(dir / "got"), name);
        EXPECT_EQ(channelEvents(channel()),
                  (std::vector<std::string>{"start 1 0", "end 1 7", "done 1 7"}));
    }
}

// A pool of job slots as KvPeer makes one: a FIFO holding one byte per free slot.
class SlotFixture : public LauncherFixture {
  protected:
    explicit SlotFixture() {
        EXPECT_EQ(::mkfifo(slots().c_str(), 0600), 0);
        pool = ::open(slots().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(pool, 0);
    }
    ~SlotFixture() override { ::close(pool); }

    fs::path slots() const { return dir / "slots"; }
    void fill(std::size_t count) {
        const std::string tokens(count, '+');
        ASSERT_EQ(::write(pool, tokens.data(), tokens.size()), static_cast<ssize_t>(tokens.size()));
    }
    // The free slots, emptied out of the pool.
    std::size_t drain() {
        std::size_t count = 0;
        char byte;
        while (::read(pool, &byte, 1) == 1) ++count;
        return count;
    }

    int pool = -1;
};

// With one slot, two launchers run their tools one after the other, and the slot is back once
// both have ended.
TEST_F(SlotFixture, OneSlotRunsOneToolAtATime) {
    fill(1);
    std::vector<std::unique_ptr<StartedProgram>> launchers;
    for (const char* position : {"--position=1", "--position=2"}) {
        launchers.push_back(std::make_unique<StartedProgram>(
            programPath("KvLaunch"),
            std::vector<std::string>{position, channelOption(), "--slots=" + slots().string(),
                                     "--jobs=1", "--", "/bin/sh", "-c", "sleep 0.3"},
            dir.path()));
    }
    for (auto& launcher : launchers) EXPECT_EQ(launcher->finish().exitCode, 0);
    // Each launcher from its slot to its tool's end; no two of these spans overlap (the slot goes
    // back after the end, so another launcher may take it before this one says "done").
    std::vector<std::pair<std::int64_t, std::int64_t>> spans(2);
    for (const ChannelEvent& event : kvpeer::ChannelReader(channel()).take()) {
        ASSERT_TRUE(event.position == 1 || event.position == 2);
        auto& span = spans[event.position - 1];
        if (event.kind == ChannelEventKind::slot) span.first = event.micros;
        if (event.kind == ChannelEventKind::end) span.second = event.micros;
    }
    for (const auto& span : spans) ASSERT_TRUE(span.first != 0 && span.second != 0);
    EXPECT_TRUE(spans[0].second <= spans[1].first || spans[1].second <= spans[0].first);
    EXPECT_EQ(drain(), 1u);
}

// A tool that is make gets the jobserver in MAKEFLAGS (the pipe form make 4.3 reads) and shares
// the launcher's slots: with 2 slots, the launcher's and one more, make runs two jobs at once and
// no more, and hands every slot back.
TEST_F(SlotFixture, MakeAsTheToolSharesTheSlots) {
    fill(2);
    // Each job notes its start and end; the most at once is counted from the notes.
    std::string makefile = "all: a b c d\n";
    for (const char* job : {"a", "b", "c", "d"}) {
        makefile += std::string(job) + ":\n\t@echo start >> log; sleep 0.3; echo end >> log\n";
    }
    writeFile(dir / "Makefile", makefile);
    const ProcessResult r = runProgram(
        "/usr/bin/env",
        {"MAKEFLAGS=", programPath("KvLaunch").string(), channelOption(), "--position=1",
         "--slots=" + slots().string(), "--jobs=2", "--capture-stderr", "--", "make", "-s"},
        dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "jobserver")) << r.out;
    std::size_t running = 0;
    std::size_t most = 0;
    for (const auto& line : lines(readFile(dir / "log"))) {
        running = line == "start" ? running + 1 : running - 1;
        most = std::max(most, running);
    }
    EXPECT_EQ(most, 2u);
    EXPECT_EQ(drain(), 2u);
}

// A stop request while the launcher waits for a slot ends it at once: the tool never started.
TEST_F(SlotFixture, StopWhileWaitingForASlot) {
    StartedProgram launcher(programPath("KvLaunch"),
                            {channelOption(), "--position=1", "--slots=" + slots().string(),
                             "--jobs=1", "--", "/bin/sh", "-c", "touch started"},
                            dir.path());
    // The launcher has the pool open once it waits on it.
    ASSERT_TRUE(waitFor([&] {
        const fs::path fds = fs::path("/proc") / std::to_string(launcher.id()) / "fd";
        boost::system::error_code ec;
        for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
            if (fs::read_symlink(it->path(), ec) == slots()) return true;
        }
        return false;
    }));
    ASSERT_EQ(::kill(static_cast<pid_t>(launcher.id()), SIGTERM), 0);
    EXPECT_EQ(launcher.finish().exitCode, -SIGTERM);
    EXPECT_FALSE(fs::exists(dir / "started"));
    EXPECT_EQ(channelEvents(channel()), (std::vector<std::string>{"done 0 -15"}));
    EXPECT_EQ(drain(), 0u);
}

TEST(Launcher, HandsSrunItsOptionsThenTheCommandAndEndsAsSrunEnds) {
    struct Case {
        const char* name;
        std::string message;  // what the stand-in writes to its standard error
        std::string srunEnd;  // the stand-in's last line
        int exitCode;         // the launcher's (-N: ended by signal N)
    };
    const Case cases[] = {
        {"task succeeds", "", "exit 0", 0},
        {"task fails", "srun: error: node1: task 0: Exited with exit code 3\n", "exit 3", 3},
        {"task ended by a signal", "srun: error: node1: task 0: Killed\n", "exit 137", -SIGKILL},
        {"task exited with 128 + 9 itself",
         "srun: error: node1: task 0: Exited with exit code 137\n", "exit 137", 137},
        {"allocation refused", "srun: error: Unable to allocate resources: Invalid partition\n",
         "exit 1", 1},
        {"srun itself ended by a signal", "", "kill -TERM $$", -SIGTERM},
    };
    for (const bool captureStderr : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(captureStderr ? ", standard error captured" : ""));
            TempDir dir;
            fs::create_directory(dir / "bin");
            writeFile(dir / "bin" / "srun", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" +
                                                (dir / "args").string() +
                                                "'\necho 'task output'\nprintf '" + c.message +
                                                "' >&2\n" + c.srunEnd + "\n");
            fs::permissions(dir / "bin" / "srun", fs::owner_all);
            std::vector<std::string> args = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                             programPath("KvLaunch").string(),
                                             "--slurm",
                                             "--job-name=the id",
                                             "--srun-arg=--partition=ci",
                                             "--srun-arg=--ntasks=4"};
            if (captureStderr) args.emplace_back("--capture-stderr");
            for (const char* word : {"--", "/abs/tool", "a \"b\"", "", "C:\\caption\\"}) {
                args.emplace_back(word);
            }
            const ProcessResult r = runProgram("/usr/bin/env", args, dir.path());
            EXPECT_EQ(r.exitCode, c.exitCode);
            // srun's messages follow the task's output, in the same stream.
            EXPECT_EQ(r.out, "task output\n" + c.message);
            // The task's standard error is srun's, discarded unless it is wanted.
            std::vector<std::string> expected = {"--ntasks=1", "--quiet"};
            if (!captureStderr) expected.emplace_back("--error=/dev/null");
            for (const char* word : {"--job-name=the id", "--partition=ci", "--ntasks=4", "--",
                                     "/abs/tool", "a \"b\"", "", "C:\\caption\\"}) {
                expected.emplace_back(word);
            }
            EXPECT_EQ(nulFields(dir / "args"), expected);
        }
    }
}

// srun takes SIGTERM as "cancel the step" (a single SIGINT would only make it print the step's
// state), so every stop request reaches it as SIGTERM; the launcher then ends by the request.
TEST(Launcher, StopRequestCancelsTheSlurmStepAndEndsTheLauncherByIt) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        fs::create_directory(dir / "bin");
        const std::string got = (dir / "got").string();
        writeFile(dir / "bin" / "srun",
                  "#!/bin/sh\n"
                  "for s in INT HUP; do trap \"echo $s > '" +
                      got +
                      "'; exit 1\" $s; done\n"
                      "trap \"echo TERM > '" +
                      got +
                      "'; exit 137\" TERM\n"
                      "echo $PPID > '" +
                      (dir / "launcher.pid").string() +
                      "'\n"
                      "while :; do sleep 0.05; done\n");
        fs::permissions(dir / "bin" / "srun", fs::owner_all);
        StartedProgram launcher("/usr/bin/env",
                                {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                 programPath("KvLaunch").string(), "--slurm", "--", "/abs/tool"},
                                dir.path());
        ASSERT_TRUE(waitFor([&] {
            return fs::exists(dir / "launcher.pid") && !readFile(dir / "launcher.pid").empty();
        }));
        const pid_t pid = static_cast<pid_t>(std::stol(readFile(dir / "launcher.pid")));
        ASSERT_EQ(::kill(pid, signal), 0);
        const ProcessResult r = launcher.finish();
        EXPECT_EQ(r.exitCode, -signal);
        EXPECT_EQ(readFile(got), "TERM\n");
    }
}

TEST(Launcher, RefusesArgumentsItCannotUse) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;  // 2: a bad command line; 127: the task cannot be set up
    };
    const Case cases[] = {
        {{}, 2},
        {{"--"}, 2},
        {{"--bogus", "--", "/abs/tool"}, 2},
        // Not alone, --help is an option the launcher does not know.
        {{"--help", "--", "/bin/true"}, 2},
        {{"--help", "--help"}, 2},
        {{"/abs/tool"}, 2},
        {{"--job-name=x", "--", "/abs/tool"}, 2},
        {{"--task-timeout=0", "--", "/abs/tool"}, 2},
        {{"--retries=-1", "--", "/abs/tool"}, 2},
        {{"--channel=" + (dir / "missing" / "channel").string(), "--", "/bin/true"}, 127},
        {{"--slots=" + (dir / "missing").string(), "--", "/bin/true"}, 127},
        {{"--", (dir / "missing").string()}, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.front());
        const ProcessResult r = runProgram(programPath("KvLaunch"), c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE(contains(r.out, "KvLaunch: ")) << r.out;
    }
}

// A person who finds KvLaunch in bin/ learns what it is and that it is not theirs to start.
TEST(Launcher, HelpAloneSaysWhatItIsAndThatKvPeerStartsIt) {
    TempDir dir;
    const ProcessResult r = runProgram(programPath("KvLaunch"), {"--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, launch::launchHelpText());
    EXPECT_EQ(r.out.rfind("Usage: KvLaunch [OPTION]... -- TOOL [ARGUMENT]...\n", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.out, "KvPeer starts it")) << r.out;
    // Every option the launcher reads is described.
    for (const std::string& word : launch::launchOptionWords(
             {1, "c", "s", 2, 3.0, 4.0, 1, true, true, "j", {"a"}, {"tool"}})) {
        if (word == "--") continue;
        const std::size_t equals = word.find('=');
        const std::string option = equals == std::string::npos ? word : word.substr(0, equals + 1);
        EXPECT_TRUE(contains(r.out, "\n  " + option)) << option;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the help starts nothing";
}

}  // namespace
}  // namespace kv::test
