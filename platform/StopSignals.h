#pragma once
// Requests to stop the run that come from outside (POSIX: SIGTERM, SIGINT, SIGHUP, also the
// parent-death signal KvPeer asks for): caught, so that the runner can pass them on to the
// processes it started, give them time to clean up, and only then end itself by the same signal.
// platform/posix/ and platform/windows/ hold the two implementations (on Windows nothing is
// caught: the console's Ctrl-C reaches every process attached to it).

#include <chrono>
#include <vector>

#include "platform/ChildProcess.h"

namespace kv::platform {

// How long the processes that were passed a stop request may take to end before they are
// killed; the same as KvPeer gives the runner.
inline constexpr std::chrono::seconds kStopGrace{10};

// Thrown from a wait that a stop request cut short. Deliberately not a std::exception: no
// stage's failure handling may take it for a failure of its own.
struct StopRequest {
    int signal;
};

// Catches the stop signals while it lives; the previous handling comes back on destruction.
class StopSignals {
  public:
    StopSignals() noexcept;
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// 0 while no stop request has come; otherwise its signal number.
int pendingStop() noexcept;

// Throws StopRequest when a stop request has come.
void throwIfStopRequested();

// Waits without limit until `child` has ended or a stop request has come, and sees either at
// once (on Windows a stop request within 100 ms). True when the child has ended, its exit status
// stored as running() stores it; false when a stop request is pending, the child left running
// (it is seen to end first when both have happened). When the child's status cannot be queried
// the blocking wait() is made, which fails as it says.
bool waitForEndOrStop(ChildProcess& child);

// Passes the pending stop request on to each process of `children` that still runs, waits up to
// kStopGrace for them to end, and kills what is left. A request that came from the terminal is
// not passed again to a process in the runner's own process group: the terminal has signalled
// that whole group already. Never throws.
void stopChildren(const std::vector<ChildProcess*>& children) noexcept;

// Ends the process as the signal `signal` would have ended it (default action, raised again).
[[noreturn]] void endBySignal(int signal) noexcept;

// Passes the pending stop request on to `child` alone, as stopChildren does. Never throws.
void passStop(ChildProcess& child) noexcept;

}  // namespace kv::platform
