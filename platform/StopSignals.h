#pragma once
// Requests to stop the run that come from outside, so that the runner can pass them on to the
// processes it started, give them time to clean up, and only then end itself. POSIX: SIGTERM,
// SIGINT, SIGHUP (also the parent-death signal KvPeer asks for), caught; the runner then ends by
// the same signal. Windows: KvPeer's stop event (platform/windows/StopEvent.h), which it sets on
// --timeout, Ctrl-C and Ctrl-Break; the runner then ends its tasks at once and exits with
// STATUS_CONTROL_C_EXIT. A runner whose peer made no stop event (a stock peer) sees no request
// on Windows, as before.
// platform/posix/ and platform/windows/ hold the two implementations.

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
// Windows: opens the stop event of `instanceName` (null: none), and while it has one leaves the
// console's Ctrl-C and Ctrl-Break to KvPeer, which passes them on through it.
class StopSignals {
  public:
    explicit StopSignals(const char* instanceName) noexcept;
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// 0 while no stop request has come; otherwise the signal number of the first.
int pendingStop() noexcept;

// How many stop requests have come (KvPeer ends at once on a second one; the runner does not
// shorten its tasks' grace).
int stopRequestCount() noexcept;

// Throws StopRequest when a stop request has come.
void throwIfStopRequested();

// Waits without limit until `child` has ended or a stop request has come, and sees either at
// once (Windows: the stop event and the process handle in one wait). True when the child has
// ended, its exit status stored as running() stores it; false when a stop request is pending,
// the child left running (it is seen to end first when both have happened). When the child's
// status cannot be queried the blocking wait() is made, which fails as it says.
bool waitForEndOrStop(ChildProcess& child);

// Sleeps for `interval`, less when a stop request comes meanwhile (on POSIX a signal does not cut
// it short; the caller looks right after). Never throws.
void pauseUnlessStopped(std::chrono::milliseconds interval) noexcept;

// Passes the pending stop request on to each process of `children` that still runs (on POSIX,
// to the whole process group of one that leads its own), waits up to kStopGrace until nothing
// of them is left, and kills what is left. A child that had already ended is left alone, and so
// is what it left running. A request that came from the terminal is not passed again to a
// process in the runner's own process group: the terminal has signalled that whole group
// already. Never throws.
void stopChildren(const std::vector<ChildProcess*>& children) noexcept;

// Ends the process as the signal `signal` would have ended it (default action, raised again,
// without a core file of this process's own), so that its parent sees that signal; Windows: with
// STATUS_CONTROL_C_EXIT.
[[noreturn]] void endBySignal(int signal) noexcept;

// Passes the pending stop request on to `child` alone, as stopChildren does (Windows: ends it at
// once). Never throws.
void passStop(ChildProcess& child) noexcept;

// Whether anything of `child` is left: the process itself, or on POSIX any process of the group
// it leads (a child it started that stayed there, also once the child itself has ended). Never
// throws.
bool anythingLeft(ChildProcess& child) noexcept;

// Kills at once what is left of `child`: the process and, on POSIX, the group it leads. Never
// throws.
void killWhatIsLeft(ChildProcess& child) noexcept;

}  // namespace kv::platform
