#pragma once
// How many more processes this user may start now, read before a run: a run that starts every
// task at once and needs more than that cannot run at all, and is better refused before it starts
// anything than cut short by a failed start after thousands. posix/ProcessRoom.cpp and
// windows/ProcessRoom.cpp hold the two implementations.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kv::kvpeer {

// One limit on the processes this user may start, and what of it is taken already.
struct ProcessLimit {
    std::string name;  // "RLIMIT_NPROC", "the pids cgroup", "free process numbers"
    std::size_t limit = 0;
    std::size_t used = 0;

    std::size_t room() const noexcept { return used < limit ? limit - used : 0; }
};

struct ProcessRoom {
    // Every limit that applies (none: nothing is known to bound the run).
    std::vector<ProcessLimit> limits;

    // The least room of all; absent without any limit.
    std::optional<std::size_t> room() const noexcept;
    // "RLIMIT_NPROC 4096 less 120 in use, free process numbers 32768 less 500 in use": every
    // limit, the tightest first.
    std::string figures() const;
};

// The limits of this moment: POSIX the user's RLIMIT_NPROC (not for root, whom it does not bind)
// less the threads the user runs, every pids cgroup above KvPeer's own less its count, and the
// kernel's free process numbers (pid_max less every thread of the system). Windows: none. Never
// throws: a limit that cannot be read is left out.
ProcessRoom processRoomNow() noexcept;

// The most descriptors a process started now may hold open: POSIX the soft RLIMIT_NOFILE, which
// every process of the run inherits. Absent without a limit (Windows, RLIM_INFINITY).
std::optional<std::size_t> openFilesLimitNow() noexcept;

}  // namespace kv::kvpeer
