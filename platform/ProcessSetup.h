#pragma once

namespace kv::platform {

// Prepares the runner's own process, first thing in the program:
//  - a write to a standard output that was closed fails silently instead of ending the program
//    (POSIX: SIGPIPE is ignored; tasks still start with its default action), so that the
//    runner can still end its tasks and tell the peer it stopped reading;
//  - standard output passes the relayed bytes unchanged (Windows: binary mode, no LF to CR LF).
void prepareProcess() noexcept;

// The exit code for a run in which `failedTasks` tasks failed. A POSIX parent sees only 8 bits,
// so there the count stops at 235: 0 still means that every task succeeded, and 236 to 255 stay
// the failure stages' codes. Windows passes the whole count.
int exitCodeForFailedTasks(int failedTasks) noexcept;

}  // namespace kv::platform
