#pragma once
// How a process's end is given as one number on POSIX, by the runner's child processes, the
// launcher and KvPeer alike: its exit code (0 to 255), or -N when signal N ended it (never an
// exit code, so the two cannot be mistaken). Header-only, so that the launcher, a program linked
// on its own, uses it too. POSIX code only.

#include <signal.h>
#include <sys/wait.h>

namespace kv::platform {

// The status of a process ended by signal `signal`.
constexpr int statusOfSignal(int signal) noexcept { return -signal; }

// The status of a process from what waitpid gave for it once it ended.
inline int statusOfWait(int waitStatus) noexcept {
    if (WIFSIGNALED(waitStatus)) return statusOfSignal(WTERMSIG(waitStatus));
    return WEXITSTATUS(waitStatus);
}

// The signal that ended a process of status `status`; 0 when the status is an exit code.
constexpr int signalOfStatus(int status) noexcept {
    return status < 0 && status > -NSIG ? -status : 0;
}

// The exit code a shell (and srun) gives for a process ended by signal `signal`: 128 + N.
constexpr int shellCodeOfSignal(int signal) noexcept { return 128 + signal; }

// The signal that such an exit code stands for; 0 when it stands for none.
constexpr int signalOfShellCode(int code) noexcept {
    return code > shellCodeOfSignal(0) && code < shellCodeOfSignal(NSIG)
               ? code - shellCodeOfSignal(0)
               : 0;
}

}  // namespace kv::platform
