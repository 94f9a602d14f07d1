#include "tools/kvpeer/system/PeerPlatform.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/StopSignals.h"
#include "platform/posix/WaitStatus.h"

namespace kv::kvpeer {

// The runner's own catcher: restarted calls keep blocking reads (the --text reader) out of the
// way, and the main loop only ever waits with a time limit, so it sees a request soon enough.
struct StopRequests::Catcher {
    // No instance: on POSIX the signals are caught alike for every process.
    platform::StopSignals signals{nullptr};
};

StopRequests::StopRequests() : catcher(std::make_unique<Catcher>()) {}

StopRequests::~StopRequests() = default;

int StopRequests::pending() const noexcept { return platform::pendingStop(); }

std::string stopRequestName(int request) { return signalName(request); }

int stopExitCode(int request) noexcept { return platform::shellCodeOfSignal(request); }

bool StopRequests::repeated() const noexcept { return platform::stopRequestCount() > 1; }

namespace {

// The runners KvPeer started and has not seen end: children of KvPeer like the orphans of the
// run, but each reaped only by its own ChildProcess, whose exit status is the run's word.
std::mutex runnersMutex;
std::set<pid_t> liveRunners;

}  // namespace

bool isRunner(std::int64_t pid) noexcept {
    const std::lock_guard<std::mutex> lock(runnersMutex);
    return liveRunners.count(static_cast<pid_t>(pid)) != 0;
}

platform::ChildProcess startRunner(const boost::filesystem::path& exe,
                                   const std::vector<std::string>& args,
                                   const platform::StreamTarget& out) {
    // The runner gets a process group of its own, out of the way of the terminal's signals,
    // which KvPeer passes on itself; the launcher also lets it print to the terminal from that
    // background group. Its tasks lead sessions of their own. Whatever of the run outlives its
    // parent becomes KvPeer's child rather than init's, so that KvPeer can find every process
    // of the run, and tell when the last has ended (see killRunner, runLeftBehind).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    platform::LaunchOptions options;
    options.in = platform::StreamTarget::nullDevice();
    options.out = out;
    options.err = platform::StreamTarget::inherit();
    options.ownProcessGroup = true;
    // A KvPeer that dies, even by SIGKILL, takes its run with it: the runner is told to stop
    // (Linux), passes that on to its tasks and ends.
    options.parentDeathSignal = SIGTERM;
    platform::ChildProcess runner(exe, args, options);
    const std::lock_guard<std::mutex> lock(runnersMutex);
    liveRunners.insert(static_cast<pid_t>(runner.id()));
    return runner;
}

void passStopOn(platform::ChildProcess& runner, int request) noexcept {
    if (runner.valid()) ::kill(static_cast<pid_t>(runner.id()), request);
}

namespace {

// KvPeer's children other than the runner: with KvPeer as their subreaper, the processes of the
// run whose parents have ended. KvPeer starts nothing else. Those in KvPeer's own process group
// are not of the run.
std::vector<pid_t> orphansOfTheRun(pid_t runner) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    const pid_t ownGroup = ::getpgrp();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == runner) continue;
        const std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
        std::FILE* stat = std::fopen(statPath.c_str(), "r");
        if (stat == nullptr) continue;
        char text[512];
        const std::size_t size = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        text[size] = '\0';
        // "PID (NAME) STATE PARENT GROUP ...": the name may hold anything, even ") ".
        const char* close = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        long group = 0;
        if (close == nullptr ||
            std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
            continue;
        }
        if (parent == self && group != ownGroup) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Reaps the processes of the run that ended as KvPeer's children, never a runner, whose end is
// its ChildProcess's to see (with -j a run has several). A zombie still counts as a member of
// its process group, which would keep a task's group from ever being seen empty.
void reapOrphans(pid_t runner) noexcept {
    try {
        for (const pid_t orphan : orphansOfTheRun(runner)) {
            if (!isRunner(orphan)) ::waitpid(orphan, nullptr, WNOHANG);
        }
    } catch (...) {
        // Out of memory for the list: what is left is reaped at the next look.
    }
}

}  // namespace

void killRunner(platform::ChildProcess& runner) noexcept {
    if (!runner.valid()) return;
    const auto runnerPid = static_cast<pid_t>(runner.id());
    // The runner's group: the runner and the wait tool. Once the runner has ended (seen without
    // reaping it), its tasks are KvPeer's children.
    ::kill(-runnerPid, SIGKILL);
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(runnerPid), &ended, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Each orphan goes with its process group, which holds what it started; what ended in turn
    // leaves its own children to KvPeer, until nothing of the run is left.
    for (;;) {
        std::vector<pid_t> killed;
        for (const pid_t orphan : orphansOfTheRun(runnerPid)) {
            const pid_t group = ::getpgid(orphan);
            if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
            // One that KvPeer may not signal (a program that changed its user) is not waited for,
            // nor another runner, which its own ChildProcess reaps.
            if (::kill(orphan, SIGKILL) == 0 && !isRunner(orphan)) killed.push_back(orphan);
        }
        if (killed.empty()) return;
        for (const pid_t orphan : killed) {
            while (::waitpid(orphan, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

bool runLeftBehind(platform::ChildProcess& runner) noexcept {
    if (!runner.valid()) return false;
    const auto runnerPid = static_cast<pid_t>(runner.id());
    reapOrphans(runnerPid);
    std::error_code ec;
    // A status query that fails cannot see the runner any more: it counts as gone.
    if (runner.running(ec) && !ec) return true;
    // The runner's group outlives its leader while any member is left (EPERM still means one).
    if (::kill(-runnerPid, 0) == 0 || errno == EPERM) return true;
    // Any other child of KvPeer is an orphan of the run that still runs: ended ones were reaped
    // above, and the runner has been.
    siginfo_t ended{};
    return ::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0;
}

int timeoutStopRequest() noexcept { return SIGTERM; }

int signalOfExitStatus(std::int32_t status) noexcept {
    const int signal = platform::signalOfStatus(status);
    return signal != 0 && ::sigabbrev_np(signal) != nullptr ? signal : 0;
}

std::string signalName(int signal) {
    const char* name = signal > 0 && signal < NSIG ? ::sigabbrev_np(signal) : nullptr;
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

RunnerEnd runnerEnd(const platform::ChildProcess& runner) {
    {
        const std::lock_guard<std::mutex> lock(runnersMutex);
        liveRunners.erase(static_cast<pid_t>(runner.id()));
    }
    RunnerEnd end;
    const int status = runner.exitStatus();
    end.killedBy = platform::signalOfStatus(status);
    if (end.killedBy != 0) {
        end.exitCode = platform::shellCodeOfSignal(end.killedBy);
        end.describe = ::strsignal(end.killedBy);
    } else {
        end.exitCode = status;
    }
    return end;
}

bool standardOutputIsTerminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

std::size_t terminalWidth() noexcept {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
    return 80;
}

void endByStopRequest(int request) noexcept {
    // Dying by the signal itself tells a calling shell that the run was interrupted.
    platform::endBySignal(request);
}

}  // namespace kv::kvpeer
