#pragma once
// What KvPeer does differently on POSIX and on Windows: stop requests (Ctrl-C and the like),
// starting and stopping the runner, and how the runner's exit code arrives.
// posix/PeerPlatform.cpp and windows/PeerPlatform.cpp hold the two implementations.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace kv::kvpeer {

// Catches the requests to stop (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: the console's Ctrl-C,
// Ctrl-Break and close events) while it lives, so that KvPeer can clean up on its main path
// instead of dying at once. The previous handling comes back on destruction.
class StopRequests {
  public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // 0 while no request has come; otherwise the first request (on POSIX the signal number).
    int pending() const noexcept;

    // Whether the run is to end now, without the grace: after a second request (a second
    // Ctrl-C), and on Windows after the console's close.
    bool repeated() const noexcept;

    struct Catcher;

  private:
    std::unique_ptr<Catcher> catcher;
};

// The name of a stop request for KvPeer's lines ("SIGINT", "Ctrl-C").
std::string stopRequestName(int request);

// The exit code KvPeer's parent sees when KvPeer ends by `request` (endByStopRequest).
int stopExitCode(int request) noexcept;

// Starts `exe` with `args` (no shell) in the current directory, sharing KvPeer's standard error
// and, unless `out` says otherwise, its standard output; its standard input is the null device. On
// POSIX the runner leads a process group of its own (its tasks lead sessions of their own), and
// KvPeer becomes the parent of every process of the run whose own parent ends; on Windows it runs
// in a job that ends with KvPeer, however KvPeer ends, and takes its tasks with it. Throws
// boost::process::process_error when it cannot be started.
platform::ChildProcess startRunner(
    const boost::filesystem::path& exe, const std::vector<std::string>& args,
    const platform::StreamTarget& out = platform::StreamTarget::inherit());

// Passes the stop request `request` on to the runner alone, which passes it on to its tasks and
// gives them their grace. Windows: sets the runner's stop event, whatever the request; the
// runner ends its tasks at once. Never throws.
void passStopOn(platform::ChildProcess& runner, int request) noexcept;

// Ends the runner at once and every other process of the run: on POSIX its tasks with their
// process groups and whatever any of them started that is still there, returning once they have
// ended (the runner itself is left for `runner` to reap); on Windows its job. Never throws.
void killRunner(platform::ChildProcess& runner) noexcept;

// Whether any process of the run is left, the runner included: on Windows any process in the
// runner's job. On POSIX it also reaps the processes of the run that ended as KvPeer's children
// (never the runner): call it often while the run ends, since a task's process group counts as
// not ended while such a zombie is in it. Never throws.
bool runLeftBehind(platform::ChildProcess& runner) noexcept;

// Whether `pid` is a runner that startRunner started and runnerEnd has not been asked of yet:
// whoever reaps KvPeer's children (POSIX, the run's subreaper) leaves those to their
// ChildProcess. Always false on Windows.
bool isRunner(std::int64_t pid) noexcept;

// The stop request KvPeer passes on when --timeout ends a run (POSIX: SIGTERM).
int timeoutStopRequest() noexcept;

// The signal that ended a task, from the exit status the runner reports: on POSIX a task ended
// by signal N is reported as -N; 0 when the status is an exit code (always on Windows).
int signalOfExitStatus(std::int32_t status) noexcept;

// "SIGSEGV" for a signal's number ("signal 77" when it has no name).
std::string signalName(int signal);

// How the runner ended.
struct RunnerEnd {
    int exitCode = 0;      // as KvPeer's own parent would see it
    int killedBy = 0;      // POSIX: the signal that ended it; 0 when it exited by itself
    std::string describe;  // the signal's one-line description, when killedBy is not 0
};

// Call after the runner was seen to end. On Windows it also lets go of the runner's job: what the
// run left running after the runner's own end (a build server a task started) is not KvPeer's
// to end, as on POSIX.
RunnerEnd runnerEnd(const platform::ChildProcess& runner);

// Whether KvPeer's standard output, which the runner shares, is a terminal.
bool standardOutputIsTerminal() noexcept;

// The width of that terminal in columns; 80 when it cannot be told.
std::size_t terminalWidth() noexcept;

// Ends KvPeer the way the stop request `request` would have, now that everything is cleaned up.
[[noreturn]] void endByStopRequest(int request) noexcept;

}  // namespace kv::kvpeer
