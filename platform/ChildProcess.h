#pragma once
// A child process started from one whole command line: the neutral interface.
// platform/posix/ and platform/windows/ hold the two implementations; the build picks one.

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <system_error>

namespace kv::platform {

// The exit status a process has while nobody has seen it end (the system's still-active code).
inline constexpr int kStillActive = 259;

// The exit code a parent sees for a program that returned `code` (POSIX keeps the low 8 bits).
int exitCodeAsSeen(int code) noexcept;

// Where a started process's standard output goes.
class OutputTarget {
  public:
    // The null device ("NUL" on Windows, /dev/null on POSIX).
    static OutputTarget nullDevice();
    // A file, opened for writing with read and write sharing, created when missing and
    // truncated when present. If it cannot be opened the process is started all the same and
    // its output is lost: no error is raised. On POSIX a symbolic link at the name, or a named
    // pipe nobody reads, counts as a file that cannot be opened.
    static OutputTarget file(boost::filesystem::path path);

    bool isNullDevice() const noexcept { return isNull; }
    const boost::filesystem::path& filePath() const noexcept { return path; }

  private:
    bool isNull = true;
    boost::filesystem::path path;
};

class ChildProcess {
  public:
    // No process: running() fails, exitStatus() is kStillActive, destruction does nothing.
    ChildProcess() noexcept;

    // Starts `commandLine` (split by the Windows command-line rules; the first argument names
    // the program, a relative name taken against the caller's current directory and a bare name
    // also looked up on PATH) with `startDir` as its current directory and its standard output
    // on `out`. It inherits the caller's environment and console; its standard input and
    // standard error get no usable stream (POSIX: the null device), and it inherits no other
    // handle or descriptor of the caller.
    // Throws boost::process::process_error (a std::system_error) carrying the system error when
    // the process cannot be started: program missing or not executable, start directory that
    // cannot be entered.
    ChildProcess(const std::string& commandLine, const boost::filesystem::path& startDir,
                 const OutputTarget& out);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // A process that is still running is terminated (exit code 1 on Windows, SIGKILL on POSIX)
    // and its handle released. A process already seen to end is only released. Does not touch a
    // process that a failed wait() let go. Never throws.
    ~ChildProcess();

    // True while a process is attached.
    bool valid() const noexcept;

    // Non-blocking status query. True while the process runs. When the query sees the end it
    // stores the exit status and returns false. On failure it sets `ec` and returns false.
    bool running(std::error_code& ec);

    // kStillActive until an end has been seen; then the exit code. A process that ended with
    // code 259 is told apart from a running one. On POSIX a process killed by a signal has the
    // negative signal number.
    int exitStatus() const noexcept;

    // Waits without limit for the end and stores the exit status. On failure the handle is
    // released first (the process is left running) and boost::process::process_error with the
    // text "wait error" is thrown.
    void wait();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kv::platform
