#include "tools/peer_cli/PeerPlatform.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "platform/StopSignals.h"

namespace kv::peercli {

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

int stopExitCode(int request) noexcept { return 128 + request; }

bool StopRequests::repeated() const noexcept { return platform::stopRequestCount() > 1; }

platform::ChildProcess startRunner(const boost::filesystem::path& exe,
                                   const std::vector<std::string>& args) {
    // The runner and its tasks get a process group of their own, so that a stop request reaches
    // all of them, also one sent to KvPeer alone (a task orphaned by a killed runner would run
    // on). The launcher also lets the runner print to a terminal from that background group.
    // Tasks that outlive the runner become KvPeer's children rather than init's, so that KvPeer
    // can tell when the last of them has ended (see runLeftBehind).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    platform::LaunchOptions options;
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::inherit();
    options.err = platform::StreamTarget::inherit();
    options.ownProcessGroup = true;
    // A KvPeer that dies, even by SIGKILL, takes its run with it: the runner is told to stop
    // (Linux), passes that on to its tasks and ends.
    options.parentDeathSignal = SIGTERM;
    return platform::ChildProcess(exe, args, options);
}

void passStopOn(platform::ChildProcess& runner, int request) noexcept {
    if (runner.valid()) ::kill(static_cast<pid_t>(runner.id()), request);
}

void killRunner(platform::ChildProcess& runner) noexcept {
    if (runner.valid()) ::kill(-static_cast<pid_t>(runner.id()), SIGKILL);
}

bool runLeftBehind(platform::ChildProcess& runner) noexcept {
    if (!runner.valid()) return false;
    const auto group = static_cast<pid_t>(runner.id());
    // Tasks orphaned by the runner are KvPeer's children now (it is their subreaper): reap the
    // ended ones, which would count as members until someone does.
    int status = 0;
    while (::waitpid(-group, &status, WNOHANG) > 0) {
    }
    // The group outlives its leader while any member is left; EPERM still means a member.
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

int timeoutStopRequest() noexcept { return SIGTERM; }

int signalOfExitStatus(std::int32_t status) noexcept {
    return status < 0 && status > -NSIG && ::sigabbrev_np(-status) != nullptr ? -status : 0;
}

std::string signalName(int signal) {
    const char* name = signal > 0 && signal < NSIG ? ::sigabbrev_np(signal) : nullptr;
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

RunnerEnd runnerEnd(const platform::ChildProcess& runner) {
    RunnerEnd end;
    // The launcher gives a process ended by a signal the negative signal number.
    const int status = runner.exitStatus();
    if (status < 0) {
        end.killedBy = -status;
        end.exitCode = 128 + end.killedBy;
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

}  // namespace kv::peercli
