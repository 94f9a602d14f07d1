// KvLaunch: runs one task of a profile in place of its tool, for what KvPeer controls and the
// runner's own start of a task cannot give. KvPeer hands the runner a profile in which a task
// starts this program as
//   KvLaunch [OPTION]... -- TOOL ARGUMENT...        (tools/launcher/LaunchCommand.h)
// and the launcher then, in order:
//  - takes a job slot (one byte) from the jobserver named by --slots, waiting while none is
//    free, and hands the tool that jobserver in MAKEFLAGS, so that a tool that is make shares the
//    same slots; the slot goes back when the launcher ends;
//  - runs the tool (or, with --slurm, srun around it), as often as --retries allows while it
//    fails, a separator line in the output between attempts; each attempt within --task-timeout
//    (stop, --grace, kill);
//  - tells KvPeer through the --channel file what happened (tools/launcher/Channel.h);
//  - ends as the tool's last attempt ended: its exit code, its signal, or 124 after a time limit.
// The tool leads a process group of its own, so that a time limit reaches every process it
// started; SIGINT, SIGTERM and SIGHUP are passed on to that group (srun gets SIGTERM, which it
// takes as "cancel the step"), and the launcher then ends by the signal it got. Should the
// launcher be killed outright, the tool is killed too (srun gets SIGTERM and cancels the step):
// Linux's parent-death signal. With --slurm, srun's own messages (a failed allocation, a time
// limit, how the task ended) go to standard output, so that the output of a failed job says what
// happened, and a task ended by signal N (srun's exit code 128 + N without its "Exited with exit
// code" line) ends this program by signal N.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/EndBySignal.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/WaitStatus.h"
#include "tools/launcher/Channel.h"
#include "tools/launcher/ExitCodes.h"
#include "tools/launcher/LaunchCommand.h"

namespace {

using kv::launch::ChannelEvent;
using kv::launch::ChannelEventKind;
using kv::launch::LaunchCommand;
using kv::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

using kv::exitcodes::kCannotStart;
// A slot's byte as make writes it; any byte would do, and the one read is the one given back.
constexpr char kToken = '+';

// How srun tells a task's own exit code from a signal's; both give srun's code 128 + N.
constexpr std::string_view kExitedLine = "task 0: Exited with exit code ";

// Writes all of `data` to standard output (the task's output file). A write that fails loses
// the text, as a task's would.
void writeOut(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void say(const std::string& text) { writeOut("KvLaunch: " + text + "\n"); }

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The stop signals and the tool's end, read from a signalfd beside the other descriptors; they
// are blocked while it lives, and the tool gets the original mask back.
class Signals {
  public:
    Signals() {
        sigemptyset(&watched);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, s);
        ::sigprocmask(SIG_BLOCK, &watched, &original);
        fd = UniqueFd(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd.valid()) throw systemError("cannot watch signals");
    }
    ~Signals() { ::sigprocmask(SIG_SETMASK, &original, nullptr); }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    int get() const noexcept { return fd.get(); }
    const sigset_t& originalMask() const noexcept { return original; }
    // The next signal that came, or 0.
    int next() const noexcept {
        signalfd_siginfo info;
        if (::read(fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
        return static_cast<int>(info.ssi_signo);
    }

  private:
    sigset_t watched;
    sigset_t original;
    UniqueFd fd;
};

// The events of this launcher, appended to the channel file; without one they go nowhere.
class Channel {
  public:
    Channel(const std::string& file, std::size_t taskPosition) : position(taskPosition) {
        if (file.empty()) return;
        fd = UniqueFd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd.valid()) throw systemError("cannot open the channel " + file);
    }

    void send(ChannelEventKind kind, unsigned attempt, std::int32_t code = 0) const noexcept {
        if (!fd.valid()) return;
        ChannelEvent event;
        event.position = position;
        event.pid = ::getpid();
        event.kind = kind;
        event.attempt = attempt;
        event.code = code;
        event.micros = kv::launch::channelNow();
        // One write, so that the line stays whole beside the other launchers' lines.
        const std::string line = kv::launch::channelLine(event);
        while (::write(fd.get(), line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }

  private:
    std::size_t position;
    UniqueFd fd;
};

// While the launcher waits for a job slot, a stop signal is caught by a handler that closes the
// descriptor the wait reads from, so that the read fails whether the signal came before it or
// during it. The wait is a blocking read because the system wakes one blocked reader of a pipe
// per byte written, where a poll would wake every launcher of the run for every slot.
volatile std::sig_atomic_t stopWhileWaiting = 0;
volatile std::sig_atomic_t waitDescriptor = -1;

extern "C" void onStopWhileWaiting(int signal) {
    stopWhileWaiting = signal;
    const int fd = waitDescriptor;
    waitDescriptor = -1;
    if (fd >= 0) ::close(fd);
}

void catchStopsWhileWaiting(bool on) noexcept {
    struct sigaction action = {};
    action.sa_handler = on ? onStopWhileWaiting : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal must end the read.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

void endWaiting() noexcept {
    catchStopsWhileWaiting(false);
    const int fd = waitDescriptor;
    waitDescriptor = -1;
    if (fd >= 0) ::close(fd);
}

// One job slot of the jobserver at `path`, held from a successful take() until destruction.
class Slot {
  public:
    explicit Slot(const std::string& path) {
        pool = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!pool.valid()) throw systemError("cannot open the job slots " + path);
    }
    ~Slot() {
        if (!held) return;
        while (::write(pool.get(), &token, 1) < 0 && errno == EINTR) {
        }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Waits for a free slot and takes it, until a stop signal comes; stopWhileWaiting says
    // whether one came. The handler stays until endWaiting(), which follows the blocking of the
    // stop signals, so that one coming between the two is not lost.
    void take() {
        const int reader = ::fcntl(pool.get(), F_DUPFD_CLOEXEC, 3);
        if (reader < 0) throw systemError("job slots");
        waitDescriptor = reader;
        catchStopsWhileWaiting(true);
        while (stopWhileWaiting == 0) {
            const ssize_t n = ::read(reader, &token, 1);
            if (n == 1) {
                held = true;
                break;
            }
            if (n < 0 && errno != EINTR && errno != EBADF) throw systemError("job slots");
        }
    }

  private:
    UniqueFd pool;
    char token = kToken;
    bool held = false;
};

// srun's standard error, passed on to standard output as it comes, and the exit codes srun said
// its task exited with.
class SrunMessages {
  public:
    void take(std::string_view data) {
        writeOut(data);
        pending.append(data);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            look(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    void finish() {
        look(pending);
        pending.clear();
    }
    bool saidExited(int code) const {
        for (const int c : exitCodes) {
            if (c == code) return true;
        }
        return false;
    }

  private:
    void look(std::string_view line) {
        const std::size_t at = line.find(kExitedLine);
        if (at == std::string_view::npos) return;
        exitCodes.push_back(std::atoi(std::string(line.substr(at + kExitedLine.size())).c_str()));
    }

    std::string pending;
    std::vector<int> exitCodes;
};

// The program and arguments one attempt runs.
std::vector<std::string> attemptCommand(const LaunchCommand& launch) {
    if (!launch.slurm) return launch.command;
    std::vector<std::string> command = {"srun", "--ntasks=1", "--quiet"};
    // The task's standard error is discarded as the runner discards it, unless it is wanted.
    if (!launch.captureStderr) command.emplace_back("--error=/dev/null");
    if (!launch.jobName.empty()) command.push_back("--job-name=" + launch.jobName);
    // The user's options come after the launcher's own, so that they may override them.
    for (const auto& arg : launch.srunArgs) command.push_back(arg);
    command.emplace_back("--");
    for (const auto& arg : launch.command) command.push_back(arg);
    return command;
}

// How one attempt ended.
struct Attempt {
    int status = 0;  // waitpid's
    bool timedOut = false;
    int stopSignal = 0;           // a stop request that came meanwhile
    bool srunSaidExited = false;  // srun said its task exited with the code it ended with
};

std::chrono::nanoseconds asDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

// Runs one attempt to its end.
Attempt runAttempt(const LaunchCommand& launch, const std::vector<std::string>& command,
                   const Signals& signals, const Channel& channel, unsigned attempt) {
    int errPipe[2] = {-1, -1};
    if (launch.slurm && ::pipe2(errPipe, O_CLOEXEC) != 0) throw systemError("cannot set up");
    UniqueFd errRead(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);

    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw systemError("cannot start " + command.front());
    if (child == 0) {
        // A group of its own, so that a stop and a time limit reach every process of the tool;
        // the parent-death signal takes the tool with a launcher killed outright (srun gets
        // SIGTERM, its request to cancel the step, which a killed srun would leave running).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, launch.slurm ? SIGTERM : SIGKILL);
        if (::getppid() != self) ::_exit(kCannotStart);
        if (launch.slurm) {
            ::dup2(errPipe[1], STDERR_FILENO);
        } else if (launch.captureStderr) {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
        }
        ::sigprocmask(SIG_SETMASK, &signals.originalMask(), nullptr);
        ::execvp(args[0], args.data());
        say("cannot start " + command.front() + ": " + std::strerror(errno));
        ::_exit(kCannotStart);
    }
    // The child's group exists before any signal is sent to it, whichever process runs first.
    ::setpgid(child, child);
    errWrite.reset();
    // The tool's process id, which is its group's: KvPeer ends the group of a launcher killed
    // outright, which could not.
    channel.send(ChannelEventKind::start, attempt, child);

    Attempt result;
    SrunMessages messages;
    const auto stopTool = [&](int signal) {
        // srun takes SIGTERM as the request to cancel the step.
        ::kill(-child, launch.slurm ? SIGTERM : signal);
    };
    // Clock::time_point::max() stands for "not set".
    constexpr Clock::time_point kNever = Clock::time_point::max();
    const Clock::time_point limit =
        launch.taskTimeout ? Clock::now() + asDuration(*launch.taskTimeout) : kNever;
    Clock::time_point killAt = kNever;
    bool ended = false;
    bool errOpen = errRead.valid();
    // Once srun has ended, what it wrote is read to the end; a helper process of srun's may hold
    // the pipe a moment longer, so a pipe quiet for 2 s after srun's end counts as ended.
    while (!ended || errOpen) {
        int wait = -1;
        const Clock::time_point now = Clock::now();
        const auto until = [&](Clock::time_point at) {
            if (at == kNever) return;
            const auto ms =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(at - now, Clock::duration()));
            const int left = static_cast<int>(std::min<long long>(ms.count(), 60'000));
            wait = wait < 0 ? left : std::min(wait, left);
        };
        if (ended) {
            wait = 2000;
        } else {
            if (!result.timedOut) until(limit);
            until(killAt);
        }
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        const int ready = ::poll(fds, errOpen ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR) throw systemError("cannot wait");
        if (ready == 0 && ended) break;
        if (!ended && !result.timedOut && Clock::now() >= limit) {
            result.timedOut = true;
            channel.send(ChannelEventKind::timeout, attempt);
            say("the task timed out after " + kv::launch::secondsText(*launch.taskTimeout) +
                " s; stopping it");
            stopTool(SIGTERM);
            killAt = Clock::now() + asDuration(launch.grace);
        }
        if (!ended && Clock::now() >= killAt) {
            ::kill(-child, SIGKILL);
            killAt = kNever;
        }
        if (ready <= 0) continue;
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(errRead.get(), buffer, sizeof buffer);
            if (n > 0) {
                messages.take(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                errOpen = false;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        for (int s; (s = signals.next()) != 0;) {
            if (s == SIGCHLD) {
                if (!ended && ::waitpid(child, &result.status, WNOHANG) == child) ended = true;
                continue;
            }
            // A repeated request is passed on again, harmlessly; the kill follows the grace.
            result.stopSignal = s;
            if (!ended) {
                stopTool(s);
                if (killAt == kNever) killAt = Clock::now() + asDuration(launch.grace);
            }
        }
    }
    if (!ended) {
        while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
        }
    }
    messages.finish();
    if (WIFEXITED(result.status)) {
        result.srunSaidExited = messages.saidExited(WEXITSTATUS(result.status));
    }
    return result;
}

// The exit status as the runner reports a task's: the exit code, or -N for signal N.
std::int32_t reportedCode(const LaunchCommand& launch, const Attempt& attempt) {
    if (attempt.timedOut) return kv::exitcodes::kTimedOut;
    const int status = kv::platform::statusOfWait(attempt.status);
    // srun's 128 + N is a task ended by signal N, unless srun said the task exited with it.
    if (launch.slurm && !attempt.srunSaidExited) {
        if (const int signal = kv::platform::signalOfShellCode(status); signal != 0) {
            return kv::platform::statusOfSignal(signal);
        }
    }
    return status;
}

// Runs the task; returns its end as the runner reports it, or the stop signal (negative) that
// ended the launcher.
struct Outcome {
    std::int32_t code = 0;
    int stopSignal = 0;
};

Outcome launchTask(const LaunchCommand& launch) {
    const Channel channel(launch.channel, launch.position);
    std::optional<Slot> slot;
    if (!launch.slots.empty()) {
        slot.emplace(launch.slots);
        slot->take();
    }
    const Signals signals;
    endWaiting();
    if (stopWhileWaiting != 0) {
        const int stop = stopWhileWaiting;
        slot.reset();
        const std::int32_t status = kv::platform::statusOfSignal(stop);
        channel.send(ChannelEventKind::done, 0, status);
        return {status, stop};
    }
    // The tool's own descriptors of the jobserver, which it inherits.
    UniqueFd toolRead;
    UniqueFd toolWrite;
    if (slot) {
        channel.send(ChannelEventKind::slot, 0);
        if (!launch.slurm) {
            // Blocking descriptors, as make expects them; kept off 0 to 2, which the tool uses.
            toolRead = UniqueFd(::open(launch.slots.c_str(), O_RDWR));
            if (toolRead.valid()) toolWrite = UniqueFd(::fcntl(toolRead.get(), F_DUPFD, 3));
            if (!toolRead.valid() || !toolWrite.valid()) throw systemError("job slots");
            const char* existing = std::getenv("MAKEFLAGS");
            const std::string flags = kv::launch::jobserverMakeflags(
                existing != nullptr ? existing : "", launch.jobs, toolRead.get(), toolWrite.get());
            ::setenv("MAKEFLAGS", flags.c_str(), 1);
        }
    }

    const std::vector<std::string> command = attemptCommand(launch);
    const unsigned attempts = launch.retries + 1;
    Outcome outcome;
    unsigned attempt = 1;
    for (;; ++attempt) {
        if (attempt > 1) {
            writeOut("----- KvLaunch: attempt " + std::to_string(attempt) + " of " +
                     std::to_string(attempts) + " -----\n");
        }
        const Attempt ran = runAttempt(launch, command, signals, channel, attempt);
        outcome.code = reportedCode(launch, ran);
        channel.send(ChannelEventKind::end, attempt, outcome.code);
        if (ran.stopSignal != 0) {
            outcome.stopSignal = ran.stopSignal;
            break;
        }
        if (outcome.code == 0 || attempt == attempts) break;
    }
    slot.reset();
    channel.send(ChannelEventKind::done, attempt, outcome.code);
    return outcome;
}

}  // namespace

int main(int argc, char* argv[]) {
    // KvPeer always passes "--" and a command, so a lone --help can only come from a person.
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        writeOut(kv::launch::launchHelpText());
        return 0;
    }
    Outcome outcome;
    try {
        LaunchCommand launch;
        try {
            launch =
                kv::launch::parseLaunchArguments(std::vector<std::string>(argv + 1, argv + argc));
        } catch (const std::invalid_argument& e) {
            say(e.what());
            return kv::exitcodes::kBadCommandLine;
        }
        outcome = launchTask(launch);
    } catch (const std::exception& e) {
        say(e.what());
        return kCannotStart;
    }
    // As the task would have ended had it got the signal.
    if (outcome.stopSignal != 0) kv::platform::endProcessBySignal(outcome.stopSignal);
    if (const int signal = kv::platform::signalOfStatus(outcome.code); signal != 0) {
        kv::platform::endProcessBySignal(signal);
    }
    return outcome.code;
}
