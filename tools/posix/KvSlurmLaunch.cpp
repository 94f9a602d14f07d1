// KvSlurmLaunch: runs one task of a profile as one Slurm job step, in place of the task's tool.
// `KvPeer --slurm` gives the runner a profile in which every task starts this program as
//   KvSlurmLaunch [--job-name=NAME] [--srun-arg=WORD]... -- TOOL ARGUMENT...
// and it runs `srun --ntasks=1 --quiet --error=/dev/null [--job-name=NAME] WORD... -- TOOL
// ARGUMENT...` in its own current directory. The step's standard output is this program's (the
// runner's output file); the task's standard error is discarded as the runner discards it, while
// srun's own messages (a failed allocation, a time limit, how the task ended) go to standard
// output too, passed through this program, so that the output of a failed job says what
// happened. The exit code is the task's. A task ended by signal N (srun's exit code 128 + N
// without its "Exited with exit code" line) ends this program by signal N too, so that the runner
// sees it as it sees a task of its own. SIGINT, SIGTERM and SIGHUP cancel the step (srun takes
// SIGTERM as "cancel"; one SIGINT would only make it print the step's state), and once srun has
// ended the program ends by the signal it got. Should this program be killed outright, srun
// still gets SIGTERM (Linux's parent-death signal) and cancels the step.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotStart = 127;

constexpr std::string_view kJobName = "--job-name=";
constexpr std::string_view kSrunArg = "--srun-arg=";

// How srun tells a task's own exit code from a signal's; both give srun's code 128 + N.
constexpr std::string_view kExitedLine = "task 0: Exited with exit code ";

// Writes all of `data` to standard output, where srun's own messages go too: the runner
// discards standard error. A write that fails loses the text, as a task's would.
void writeOut(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void say(const std::string& text) { writeOut("KvSlurmLaunch: " + text + "\n"); }

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// srun's arguments for the launcher's own, or an empty vector (after saying why) when they
// cannot be used.
std::vector<std::string> srunCommand(int argc, char* argv[]) {
    std::vector<std::string> command = {"srun", "--ntasks=1", "--quiet", "--error=/dev/null"};
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (startsWith(arg, kJobName)) {
            command.emplace_back(arg);
        } else if (startsWith(arg, kSrunArg)) {
            command.emplace_back(arg.substr(kSrunArg.size()));
        } else {
            say("unknown option '" + std::string(arg) + "'");
            return {};
        }
    }
    if (i + 1 >= argc) {
        say("usage: KvSlurmLaunch [--job-name=NAME] [--srun-arg=WORD]... -- TOOL [ARGUMENT...]");
        return {};
    }
    command.emplace_back("--");
    for (++i; i < argc; ++i) command.emplace_back(argv[i]);
    return command;
}

// Ends this process by `signal`, as the task would have ended had it got the signal (without a
// core file of this program's own).
[[noreturn]] void endBySignal(int signal) {
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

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

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> command = srunCommand(argc, argv);
    if (command.empty()) return kUsageError;

    // The stop signals and srun's end arrive through a signalfd, beside srun's standard error, so
    // they are blocked from here on.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, s);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &watched, &original);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
    int errPipe[2] = {-1, -1};
    if (signals < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        say(std::string("cannot set up: ") + std::strerror(errno));
        return kCannotStart;
    }

    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t self = ::getpid();
    const pid_t srun = ::fork();
    if (srun < 0) {
        say(std::string("cannot start srun: ") + std::strerror(errno));
        return kCannotStart;
    }
    if (srun == 0) {
        // srun leads a process group of its own, so that a kill of the runner's group does not
        // take it down before it has cancelled the step, and it is told to stop (SIGTERM, which
        // it takes as "cancel") when this program dies, however that happens: a job whose srun
        // vanished would run on until the cluster's inactivity limit, if it has one.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != self) ::_exit(kCannotStart);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::execvp(args[0], args.data());
        say(std::string("cannot start srun: ") + std::strerror(errno));
        ::_exit(kCannotStart);
    }
    ::close(errPipe[1]);

    SrunMessages messages;
    int stopSignal = 0;
    int status = 0;
    bool srunEnded = false;
    bool errOpen = true;
    // Once srun has ended, what it wrote is read to the end; a helper process of srun's may hold
    // the pipe a moment longer, so a pipe quiet for 2 s after srun's end counts as ended.
    while (!srunEnded || errOpen) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, errOpen ? 2 : 1, srunEnded ? 2000 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) break;
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
            if (n > 0) {
                messages.take(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                errOpen = false;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info;
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int s = static_cast<int>(info.ssi_signo);
        if (s == SIGCHLD) {
            if (!srunEnded && ::waitpid(srun, &status, WNOHANG) == srun) srunEnded = true;
            continue;
        }
        // srun takes SIGTERM as the request to cancel the step; a repeated request is passed on
        // again, harmlessly.
        stopSignal = s;
        if (!srunEnded) ::kill(srun, SIGTERM);
    }
    if (!srunEnded) {
        while (::waitpid(srun, &status, 0) < 0 && errno == EINTR) {
        }
    }
    messages.finish();
    if (stopSignal != 0) endBySignal(stopSignal);
    if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
    const int code = WEXITSTATUS(status);
    // 128 + N is a task ended by signal N, unless srun said the task exited with that code.
    if (code > 128 && code < 128 + NSIG && !messages.saidExited(code)) endBySignal(code - 128);
    return code;
}
