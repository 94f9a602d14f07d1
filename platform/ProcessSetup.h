#pragma once

namespace kv::platform {

// Prepares the runner's own process, first thing in the program:
//  - a write to a standard output that was closed fails silently instead of ending the program
//    (POSIX: SIGPIPE is ignored; tasks still start with its default action), so that the
//    runner can still end its tasks and tell the peer it stopped reading;
//  - standard output passes the relayed bytes unchanged (Windows: binary mode, no LF to CR LF).
void prepareProcess() noexcept;

}  // namespace kv::platform
