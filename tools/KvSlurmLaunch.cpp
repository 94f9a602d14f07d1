// KvSlurmLaunch: runs one task of a profile as one Slurm job step, in place of the task's tool.
// `KvPeer --slurm` gives the runner a profile in which every task starts this program as
//   KvSlurmLaunch [--job-name=NAME] [--srun-arg=WORD]... -- TOOL ARGUMENT...
// and it runs `srun --ntasks=1 --quiet --error=/dev/null [--job-name=NAME] WORD... -- TOOL
// ARGUMENT...` in its own current directory. The step's standard output is this program's (the
// runner's output file); the task's standard error is discarded as the runner discards it, while
// srun's own messages (a failed allocation, a time limit, how the task ended) go to standard
// output too, so that the output of a failed job says what happened. The exit code is srun's: the
// task's own, 128 + N for a task ended by signal N. SIGINT, SIGTERM and SIGHUP cancel the step
// (srun takes SIGTERM as "cancel"; one SIGINT would only make it print the step's state), and
// once srun has ended the program ends by the signal it got.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotStart = 127;

constexpr std::string_view kJobName = "--job-name=";
constexpr std::string_view kSrunArg = "--srun-arg=";

void say(const std::string& text) {
    const std::string line = "KvSlurmLaunch: " + text + "\n";
    // Standard output, where srun's own messages go as well: the runner discards standard error.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return;
    std::fflush(stdout);
}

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

// Ends this process by `signal`, as the task would have ended had it got the signal.
[[noreturn]] void endBySignal(int signal) {
    std::fflush(stdout);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

extern "C" void onChild(int) {}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> command = srunCommand(argc, argv);
    if (command.empty()) return kUsageError;

    // The stop signals and the child's end are taken one by one with sigwaitinfo, so they are
    // blocked from here on; SIGCHLD gets a handler so that it is queued rather than discarded.
    struct sigaction childAction {};
    childAction.sa_handler = onChild;
    sigemptyset(&childAction.sa_mask);
    ::sigaction(SIGCHLD, &childAction, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&watched, s);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &watched, &original);

    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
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
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::signal(SIGCHLD, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
        ::execvp(args[0], args.data());
        say(std::string("cannot start srun: ") + std::strerror(errno));
        ::_exit(kCannotStart);
    }

    int stopSignal = 0;
    int status = 0;
    for (;;) {
        siginfo_t info;
        const int s = ::sigwaitinfo(&watched, &info);
        if (s < 0) continue;  // EINTR
        if (s == SIGCHLD) {
            const pid_t ended = ::waitpid(srun, &status, WNOHANG);
            if (ended == srun) break;
            if (ended < 0 && errno != EINTR) {
                say(std::string("cannot wait for srun: ") + std::strerror(errno));
                return kCannotStart;
            }
            continue;
        }
        // srun takes SIGTERM as the request to cancel the step; a repeated request is passed
        // on again, harmlessly.
        stopSignal = s;
        ::kill(srun, SIGTERM);
    }
    if (stopSignal != 0) endBySignal(stopSignal);
    if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
    return WEXITSTATUS(status);
}
