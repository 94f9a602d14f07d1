// Child processes on POSIX, through posix_spawn: the redirections, the closing of every other
// descriptor and the change of directory are its file actions, so a directory that cannot be
// entered or a program that cannot be executed comes back from the call as its error, a start
// failure as on Windows. (It also avoids copying the runner's address space once per task.)

#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CommandLine.h"

namespace kv::platform {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void throwProcessError(int error, const char* what) {
    throw boost::process::process_error(std::error_code(error, std::system_category()), what);
}

// One descriptor of the runner's own: close-on-exec, never 0, 1 or 2 (so that the child's
// redirections cannot overwrite one another when the runner itself was started without them).
class Descriptor {
  public:
    Descriptor() noexcept = default;
    explicit Descriptor(int raw) noexcept : fd(raw) {
        if (fd >= 0 && fd <= 2) {
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int saved = errno;
            ::close(fd);
            fd = moved;
            errno = saved;
        }
    }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }
    void reset() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

Descriptor openNullDevice(int flags) {
    Descriptor d(::open("/dev/null", flags | O_CLOEXEC));
    if (!d.valid()) throwProcessError(errno, "cannot open /dev/null");
    return d;
}

// A file that cannot be opened loses the task's output without an error, as on Windows. In a
// folder that others can write to, a symbolic link planted at the name would have the task's
// output overwrite the link's target with the runner's rights, and a named pipe would hold the
// runner in open() for ever: a link is refused (O_NOFOLLOW), and a pipe without a reader fails
// the non-blocking open; either loses the output as an open failure does.
Descriptor openOutput(const OutputTarget& out) {
    if (!out.isNullDevice()) {
        Descriptor d(::open(out.filePath().c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0644));
        if (d.valid()) {
            const int flags = ::fcntl(d.get(), F_GETFL);
            if (flags >= 0 && ::fcntl(d.get(), F_SETFL, flags & ~O_NONBLOCK) == 0) return d;
        }
    }
    return openNullDevice(O_WRONLY);
}

bool isExecutableFile(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A relative name is taken against the runner's current directory (not the task's start
// directory, which the child enters before exec); a bare name not found there is looked up
// on PATH.
std::string resolveProgram(const std::string& name) {
    if (name.empty()) return name;
    const fs::path given(name);
    if (given.is_absolute()) return name;
    const fs::path local = fs::current_path() / given;
    if (name.find('/') != std::string::npos) return local.string();

    boost::system::error_code ec;
    if (fs::exists(local, ec)) return local.string();
    if (const char* pathVariable = std::getenv("PATH")) {
        std::string_view rest(pathVariable);
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            // An empty entry means the current directory, already looked at.
            if (!dir.empty()) {
                const fs::path candidate = fs::path(std::string(dir)) / given;
                if (isExecutableFile(candidate)) return candidate.string();
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Not found anywhere: exec reports what is missing.
    return local.string();
}

void reap(pid_t pid, int& status) noexcept {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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
// default in the task, which must not inherit the runner's choice.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        int error = ::posix_spawnattr_init(&attributes);
        if (error != 0) throwProcessError(error, "posix_spawn failed");
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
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

int decodeStatus(int status) {
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;  // -1 when no process is attached (or a failed wait let it go)
    bool ended = false;
    int status = kStillActive;

    void recordEnd(int rawStatus) noexcept {
        ended = true;
        status = decodeStatus(rawStatus);
    }

    ~Impl() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            int rawStatus = 0;
            reap(pid, rawStatus);
        }
    }
};

int exitCodeAsSeen(int code) noexcept { return code & 0xff; }

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(const std::string& commandLine, const fs::path& startDir,
                           const OutputTarget& out) {
    const std::vector<std::string> args = splitCommandLine(commandLine);
    if (args.empty()) throwProcessError(ENOENT, "posix_spawn failed");
    const std::string program = resolveProgram(args.front());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string dir = startDir.string();

    const Descriptor in = openNullDevice(O_RDONLY);
    const Descriptor err = openNullDevice(O_WRONLY);
    const Descriptor output = openOutput(out);

    SpawnActions actions;
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), in.get(), 0));
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), output.get(), 1));
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), err.get(), 2));
    // Close-on-exec is not enough: descriptors that others opened without it must not leak.
    actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
    actions.check(::posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str()));

    const SpawnAttributes attributes;

    // Allocated first, so that nothing after the start can fail and lose the child.
    auto attached = std::make_unique<Impl>();
    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) throwProcessError(error, "posix_spawn failed");
    attached->pid = pid;
    impl = std::move(attached);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::valid() const noexcept { return impl != nullptr && impl->pid > 0; }

bool ChildProcess::running(std::error_code& ec) {
    ec.clear();
    if (!valid()) {
        ec = std::make_error_code(std::errc::no_child_process);
        return false;
    }
    if (impl->ended) return false;
    int rawStatus = 0;
    pid_t result;
    do {
        result = ::waitpid(impl->pid, &rawStatus, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return true;
    if (result < 0) {
        ec = std::error_code(errno, std::system_category());
        return false;
    }
    impl->recordEnd(rawStatus);
    return false;
}

int ChildProcess::exitStatus() const noexcept { return impl ? impl->status : kStillActive; }

void ChildProcess::wait() {
    if (!valid()) throwProcessError(ECHILD, "wait error");
    if (impl->ended) return;
    int rawStatus = 0;
    pid_t result;
    do {
        result = ::waitpid(impl->pid, &rawStatus, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        const int error = errno;
        impl->pid = -1;
        throwProcessError(error, "wait error");
    }
    impl->recordEnd(rawStatus);
}

}  // namespace kv::platform
