#pragma once
// A child process, started from one whole command line or from a program and its arguments: the
// neutral interface.
// platform/posix/ and platform/windows/ hold the two implementations; the build picks one.

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kv::platform {

class ProcessJob;

// The exit status a process has while nobody has seen it end (the system's still-active code).
inline constexpr int kStillActive = 259;

// The exit code a parent sees for a program that returned `code` (POSIX keeps the low 8 bits).
int exitCodeAsSeen(int code) noexcept;

// Where one standard stream of a started process goes.
class StreamTarget {
  public:
    enum class Kind { None, NullDevice, File, Inherit, Closed };

    // No usable stream: on Windows no handle at all (reads and writes fail), on POSIX the null
    // device.
    static StreamTarget none();
    // The null device ("NUL" on Windows, /dev/null on POSIX).
    static StreamTarget nullDevice();
    // A file. For output opened for writing with read and write sharing, created when missing
    // and truncated when present; for input opened for reading. If it cannot be opened the
    // process is started all the same with the null device there (on Windows with no stream):
    // no error is raised. A link at the name counts as a file that cannot be opened for output,
    // and is left as it was: a symbolic link (on Windows any reparse point) or a hard link (a
    // regular file with another name). So does, on POSIX, a named pipe nobody reads.
    static StreamTarget file(boost::filesystem::path path);
    // The caller's own stream.
    static StreamTarget inherit();
    // No stream at all: on POSIX the descriptor is closed in the child (its first files land
    // there), on Windows no handle, as none().
    static StreamTarget closed();

    Kind kind() const noexcept { return what; }
    bool isNullDevice() const noexcept { return what == Kind::NullDevice; }
    const boost::filesystem::path& filePath() const noexcept { return path; }

  private:
    explicit StreamTarget(Kind k) noexcept : what(k) {}
    Kind what;
    boost::filesystem::path path;
};

// How a process is started, beyond its program and arguments.
struct LaunchOptions {
    // Its current directory; empty: the caller's.
    boost::filesystem::path startDir;
    StreamTarget in = StreamTarget::none();
    StreamTarget out = StreamTarget::none();
    StreamTarget err = StreamTarget::none();
    // POSIX: the process leads a process group of its own (its id is the group's), which the
    // processes it starts join, and it ignores SIGTTOU, so that it can still write to the
    // caller's terminal from that background group. Windows: ignored; the console's Ctrl-C
    // reaches every process attached to it.
    bool ownProcessGroup = false;
    // Linux: the signal the process is sent when the thread that started it ends (also when the
    // caller was killed); 0 for none. Ignored on other systems.
    int parentDeathSignal = 0;
    // Windows: the job the process is started in (created suspended, put in the job, then
    // resumed, so that nothing it starts escapes); null for none. Ignored on POSIX.
    ProcessJob* job = nullptr;
};

class ChildProcess {
  public:
    // No process: running() fails, exitStatus() is kStillActive, destruction does nothing.
    ChildProcess() noexcept;

    // Starts `commandLine` (split by the Windows command-line rules; the first argument names
    // the program: on POSIX found as findProgram says, on Windows by the system's own search)
    // with `startDir` as its current directory, its standard output on `out` and its standard
    // input and standard error with no usable stream: a task of the runner. It inherits the
    // caller's environment and console, and no handle or descriptor of the caller beyond its
    // standard streams (the same holds for the start below). On POSIX it leads a session of its
    // own, and with it a process group whose id is its own, without a controlling terminal: a
    // stop can reach the processes it starts through that group, and it can neither read the
    // caller's terminal nor be stopped by it.
    // With `job` (Windows; ignored on POSIX) it is started in that job, as LaunchOptions::job.
    // Throws boost::process::process_error (a std::system_error) carrying the system error when
    // the process cannot be started: program missing or not executable, start directory that
    // cannot be entered.
    ChildProcess(const std::string& commandLine, const boost::filesystem::path& startDir,
                 const StreamTarget& out, ProcessJob* job = nullptr);

    // The same for `program` and its arguments `args`, which reach it unchanged (on Windows
    // through a command line composed by the C runtime's rules), started as `options` say.
    ChildProcess(const boost::filesystem::path& program, const std::vector<std::string>& args,
                 const LaunchOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // A process that is still running is terminated (exit code 1 on Windows, SIGKILL on POSIX;
    // only the process, not its group) and its handle released. A process already seen to end is
    // only released. Does not touch a process that a failed wait() let go. Never throws.
    ~ChildProcess();

    // True while a process is attached.
    bool valid() const noexcept;

    // POSIX: whether the process was started as the leader of a process group of its own (from a
    // command line, or with ownProcessGroup); the group's id is then id().
    // Windows: false.
    bool leadsGroup() const noexcept;

    // The system's id of the process (on POSIX also that of its group when it has its own);
    // 0 when none is attached.
    long id() const noexcept;

    // Non-blocking status query. True while the process runs. When the query sees the end it
    // stores the exit status and returns false. On failure it sets `ec` and returns false.
    bool running(std::error_code& ec);

    // kStillActive until an end has been seen; then the exit code. A process that ended with
    // code 259 is told apart from a running one. On POSIX a process killed by a signal has the
    // negative signal number.
    int exitStatus() const noexcept;

    // Ends a process that is still running at once (exit code 1 on Windows, SIGKILL on POSIX;
    // only the process, not its group); running() or wait() then see its end. Never throws.
    void terminate() noexcept;

    // Waits without limit for the end and stores the exit status. On failure the handle is
    // released first (the process is left running) and boost::process::process_error with the
    // text "wait error" is thrown.
    void wait();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kv::platform
