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

namespace kv::peercli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

volatile std::sig_atomic_t stopSignal = 0;
struct sigaction previousActions[kStopSignalCount];

extern "C" void onStopSignal(int signal) { stopSignal = signal; }

}  // namespace

StopRequests::StopRequests() {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Restarted calls keep blocking reads (the --text reader) out of the way; the main loop
        // only ever waits with a time limit, so it sees the flag soon enough.
        action.sa_flags = SA_RESTART;
        sigaction(kStopSignals[i], &action, &previousActions[i]);
    }
}

StopRequests::~StopRequests() {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        sigaction(kStopSignals[i], &previousActions[i], nullptr);
    }
}

int StopRequests::pending() const noexcept { return stopSignal; }

bool StopRequests::repeated() const noexcept { return false; }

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

std::string describeExit(std::int32_t status) {
    if (status < 0 && status > -NSIG) {
        if (const char* name = ::sigabbrev_np(-status)) return std::string("signal SIG") + name;
    }
    return "exit " + std::to_string(status);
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
    std::signal(request, SIG_DFL);
    std::raise(request);
    ::_exit(128 + request);
}

}  // namespace kv::peercli
