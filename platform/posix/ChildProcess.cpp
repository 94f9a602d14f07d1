// Child processes on POSIX, through posix_spawn: the redirections, the closing of every other
// descriptor, the change of directory and a task's session of its own are its file actions and
// attributes, so a directory that cannot be entered or a program that cannot be executed comes
// back from the call as its error, a start failure as on Windows. (It also avoids copying the
// runner's address space once per task.) posix_spawn cannot run code in the child, though: a
// start that asks for a process group with SIGTTOU ignored or for a parent-death signal forks,
// does that setup in the child, and sends a failure of the setup or of the exec back through a
// close-on-exec pipe, with the same result.

#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/posix/FindProgram.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/WaitStatus.h"

namespace kv::platform {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throwProcessError(int error, const char* what) {
    throw boost::process::process_error(std::error_code(error, std::system_category()), what);
}

UniqueFd openNullDevice(int flags) {
    UniqueFd d = offStandardStreams(::open("/dev/null", flags | O_CLOEXEC));
    if (!d.valid()) throwProcessError(errno, "cannot open /dev/null");
    return d;
}

// A file opened for a child's output. In a folder that others can write to, a link planted at
// the name would have the output overwrite the link's target with the caller's rights, and a
// named pipe would hold the caller in open() for ever: a symbolic link is refused (O_NOFOLLOW),
// a pipe without a reader fails the non-blocking open, and a hard link (a regular file with
// another name) is refused once opened; each counts as a file that cannot be opened. The file is
// opened without truncating, so that a refused one is left as it was, and truncated only when
// it passed.
UniqueFd openOutputFile(const fs::path& path) {
    UniqueFd d = offStandardStreams(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!d.valid()) return d;
    struct stat opened {};
    if (::fstat(d.get(), &opened) != 0) return UniqueFd();
    if (S_ISREG(opened.st_mode) && (opened.st_nlink > 1 || ::ftruncate(d.get(), 0) != 0)) {
        return UniqueFd();
    }
    const int flags = ::fcntl(d.get(), F_GETFL);
    if (flags < 0 || ::fcntl(d.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
    return d;
}

// The descriptor that a stream of the child is taken from; none (not valid) for an inherited
// or a closed stream. A file that cannot be opened loses the stream without an error, as on
// Windows.
UniqueFd openTarget(const StreamTarget& target, bool forWriting) {
    const int direction = forWriting ? O_WRONLY : O_RDONLY;
    switch (target.kind()) {
        case StreamTarget::Kind::Inherit:
        case StreamTarget::Kind::Closed:
            return UniqueFd();
        case StreamTarget::Kind::File: {
            UniqueFd d =
                forWriting
                    ? openOutputFile(target.filePath())
                    : offStandardStreams(::open(target.filePath().c_str(), O_RDONLY | O_CLOEXEC));
            if (d.valid()) return d;
            break;
        }
        case StreamTarget::Kind::None:
        case StreamTarget::Kind::NullDevice:
            break;
    }
    return openNullDevice(direction);
}

// The one wait for a child's end, also after an interrupting signal. Returns what waitpid
// returned.
pid_t reap(pid_t pid, int& status, int flags) noexcept {
    pid_t result;
    do {
        result = ::waitpid(pid, &status, flags);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The file actions of one start, released on every way out.
class SpawnActions {
  public:
    SpawnActions() {
        const int error = ::posix_spawn_file_actions_init(&actions);
        if (error != 0) throwProcessError(error, "posix_spawn failed");
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Takes what adding an action returned.
    void check(int error) {
        if (error != 0) throwProcessError(error, "posix_spawn failed");
    }
    posix_spawn_file_actions_t* get() noexcept { return &actions; }

  private:
    posix_spawn_file_actions_t actions;
};

// The attributes of one start: the signals that the runner ignores for itself go back to their
// default in the task, which must not inherit the runner's choice; and a session of its own when
// asked for.
class SpawnAttributes {
  public:
    explicit SpawnAttributes(bool ownSession) {
        int error = ::posix_spawnattr_init(&attributes);
        if (error != 0) throwProcessError(error, "posix_spawn failed");
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        const short flags =
            static_cast<short>(POSIX_SPAWN_SETSIGDEF | (ownSession ? POSIX_SPAWN_SETSID : 0));
        if (error == 0) error = ::posix_spawnattr_setflags(&attributes, flags);
        if (error != 0) {
            ::posix_spawnattr_destroy(&attributes);
            throwProcessError(error, "posix_spawn failed");
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const noexcept { return &attributes; }

  private:
    posix_spawnattr_t attributes;
};

#ifdef __linux__
// In the forked child: asks for `signal` when the parent thread ends. False when the parent
// has already gone, so that the child does not outlive it unasked.
bool askForParentDeathSignal(int signal, pid_t parent) noexcept {
    return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent;
}
#else
// No such request on this system: the option is ignored.
bool askForParentDeathSignal(int, pid_t) noexcept { return true; }
#endif

// What one start needs, prepared in full before the child exists: after a fork only
// async-signal-safe calls may run.
struct StartPlan {
    std::string program;
    std::vector<std::string> args;
    std::string startDir;  // empty: stay in the caller's
    // Each off 0 to 2 (offStandardStreams), so that the child's redirections cannot overwrite
    // one another when the caller itself was started without a standard stream.
    UniqueFd in, out, err;
    bool closed[3] = {false, false, false};  // standard streams 0, 1, 2 closed in the child
    bool ownProcessGroup = false;
    bool ownSession = false;  // a task's; spawned, never forked
    int parentDeathSignal = 0;

    bool leadsGroup() const noexcept { return ownProcessGroup || ownSession; }

    std::vector<char*> argv() const {
        std::vector<char*> result;
        result.reserve(args.size() + 1);
        for (const std::string& a : args) result.push_back(const_cast<char*>(a.c_str()));
        result.push_back(nullptr);
        return result;
    }
};

pid_t spawn(const StartPlan& plan) {
    SpawnActions actions;
    const std::pair<const UniqueFd*, int> streams[] = {
        {&plan.in, 0}, {&plan.out, 1}, {&plan.err, 2}};
    for (const auto& [from, to] : streams) {
        if (from->valid()) {
            actions.check(::posix_spawn_file_actions_adddup2(actions.get(), from->get(), to));
        } else if (plan.closed[to]) {
            actions.check(::posix_spawn_file_actions_addclose(actions.get(), to));
        }
    }
    // Close-on-exec is not enough: descriptors that others opened without it must not leak.
    actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
    if (!plan.startDir.empty()) {
        actions.check(::posix_spawn_file_actions_addchdir_np(actions.get(), plan.startDir.c_str()));
    }
    const SpawnAttributes attributes(plan.ownSession);
    std::vector<char*> argv = plan.argv();
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, plan.program.c_str(), actions.get(), attributes.get(),
                                    argv.data(), environ);
    if (error != 0) throwProcessError(error, "posix_spawn failed");
    return pid;
}

// What the forked child sends back when a step fails: the step and errno.
struct SetupFailure {
    int step;
    int error;
};
constexpr const char* kSetupSteps[] = {"setpgid failed", "prctl failed", "dup2 failed",
                                       "chdir failed", "execve failed"};

[[noreturn]] void failInChild(int reportFd, int step) noexcept {
    const SetupFailure failure{step, errno};
    // Nothing more can be done if the report cannot be written: the exit code tells.
    [[maybe_unused]] const ssize_t written = ::write(reportFd, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void setUpAndExec(const StartPlan& plan, char* const* argv, pid_t parent,
                               int reportFd) noexcept {
    if (plan.ownProcessGroup) {
        if (::setpgid(0, 0) != 0) failInChild(reportFd, 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTTOU, &ignore, nullptr);
    }
    if (plan.parentDeathSignal != 0 && !askForParentDeathSignal(plan.parentDeathSignal, parent)) {
        failInChild(reportFd, 1);
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    const std::pair<const UniqueFd*, int> streams[] = {
        {&plan.in, 0}, {&plan.out, 1}, {&plan.err, 2}};
    for (const auto& [from, to] : streams) {
        if (from->valid() && ::dup2(from->get(), to) < 0) failInChild(reportFd, 2);
        if (!from->valid() && plan.closed[to]) ::close(to);
    }
    // Every other descriptor goes, but the report pipe (close-on-exec) must stay until the exec.
    if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd - 1), 0);
    ::close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0);
    if (!plan.startDir.empty() && ::chdir(plan.startDir.c_str()) != 0) failInChild(reportFd, 3);
    ::execve(plan.program.c_str(), argv, environ);
    failInChild(reportFd, 4);
}

pid_t forkAndExec(const StartPlan& plan) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throwProcessError(errno, "pipe failed");
    UniqueFd reportRead = offStandardStreams(pipeFds[0]);
    UniqueFd reportWrite = offStandardStreams(pipeFds[1]);
    if (!reportRead.valid() || !reportWrite.valid()) throwProcessError(errno, "pipe failed");
    std::vector<char*> argv = plan.argv();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throwProcessError(errno, "fork failed");
    if (pid == 0) setUpAndExec(plan, argv.data(), parent, reportWrite.get());

    reportWrite.reset();
    // Also from this side, so that a signal sent to the group at once finds it. Fails
    // harmlessly once the child has run its program.
    if (plan.ownProcessGroup) ::setpgid(pid, pid);
    SetupFailure failure{};
    ssize_t got;
    do {
        got = ::read(reportRead.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the pipe closed on the exec
    int rawStatus = 0;
    reap(pid, rawStatus, 0);
    if (got != static_cast<ssize_t>(sizeof failure) || failure.step < 0 ||
        failure.step >= static_cast<int>(std::size(kSetupSteps))) {
        throwProcessError(EIO, "start failed");
    }
    throwProcessError(failure.error, kSetupSteps[failure.step]);
}

}  // namespace

int exitCodeAsSeen(int code) noexcept { return code & 0xff; }

struct ChildProcess::Impl {
    pid_t pid = -1;  // -1 when no process is attached (or a failed wait let it go)
    bool leadsGroup = false;
    bool ended = false;
    int status = kStillActive;

    void recordEnd(int rawStatus) noexcept {
        ended = true;
        status = statusOfWait(rawStatus);
    }

    ~Impl() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            int rawStatus = 0;
            reap(pid, rawStatus, 0);
        }
    }

    static std::unique_ptr<Impl> start(const StartPlan& plan) {
        // Allocated first, so that nothing after the start can fail and lose the child.
        auto attached = std::make_unique<Impl>();
        const bool childSetup = plan.ownProcessGroup || plan.parentDeathSignal != 0;
        attached->pid = childSetup ? forkAndExec(plan) : spawn(plan);
        attached->leadsGroup = plan.leadsGroup();
        return attached;
    }
};

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(const std::string& commandLine, const fs::path& startDir,
                           const StreamTarget& out, ProcessJob*) {
    StartPlan plan;
    plan.args = splitCommandLine(commandLine);
    if (plan.args.empty()) throwProcessError(ENOENT, "posix_spawn failed");
    plan.program = findProgram(plan.args.front());
    plan.startDir = startDir.string();
    plan.in = openTarget(StreamTarget::none(), false);
    plan.err = openTarget(StreamTarget::none(), true);
    plan.out = openTarget(out, true);
    // A task leads a session of its own: a stop passed on to its group reaches what it started
    // too, and without a controlling terminal nothing it does can stop the caller's job.
    plan.ownSession = true;
    impl = Impl::start(plan);
}

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args,
                           const LaunchOptions& options) {
    StartPlan plan;
    plan.args.push_back(program.string());
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    plan.program = findProgram(program.string());
    plan.startDir = options.startDir.string();
    plan.in = openTarget(options.in, false);
    plan.err = openTarget(options.err, true);
    plan.out = openTarget(options.out, true);
    const StreamTarget* targets[] = {&options.in, &options.out, &options.err};
    for (int fd = 0; fd < 3; ++fd)
        plan.closed[fd] = targets[fd]->kind() == StreamTarget::Kind::Closed;
    plan.ownProcessGroup = options.ownProcessGroup;
    plan.parentDeathSignal = options.parentDeathSignal;
    impl = Impl::start(plan);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::valid() const noexcept { return impl != nullptr && impl->pid > 0; }

bool ChildProcess::leadsGroup() const noexcept { return valid() && impl->leadsGroup; }

long ChildProcess::id() const noexcept { return valid() ? static_cast<long>(impl->pid) : 0; }

bool ChildProcess::running(std::error_code& ec) {
    ec.clear();
    if (!valid()) {
        ec = std::make_error_code(std::errc::no_child_process);
        return false;
    }
    if (impl->ended) return false;
    int rawStatus = 0;
    const pid_t result = reap(impl->pid, rawStatus, WNOHANG);
    if (result == 0) return true;
    if (result < 0) {
        ec = std::error_code(errno, std::system_category());
        return false;
    }
    impl->recordEnd(rawStatus);
    return false;
}

int ChildProcess::exitStatus() const noexcept { return impl ? impl->status : kStillActive; }

void ChildProcess::terminate() noexcept {
    if (valid() && !impl->ended) ::kill(impl->pid, SIGKILL);
}

void ChildProcess::wait() {
    if (!valid()) throwProcessError(ECHILD, "wait error");
    if (impl->ended) return;
    int rawStatus = 0;
    if (reap(impl->pid, rawStatus, 0) < 0) {
        const int error = errno;
        impl->pid = -1;
        throwProcessError(error, "wait error");
    }
    impl->recordEnd(rawStatus);
}

}  // namespace kv::platform
