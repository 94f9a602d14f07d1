#pragma once
// Ending the calling process by a signal, so that its parent sees that signal as what ended it.
// Header-only, so that the launcher, a program linked on its own, uses it too (the runner and
// KvPeer reach it through platform::endBySignal, platform/StopSignals.h). POSIX code only.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/posix/WaitStatus.h"

namespace kv::platform {

// Ends the process as `signal` would have ended it, whatever the process did with that signal:
// its default action back, unblocked, raised. Without a core file of this process's own, since
// the signal may be one that dumps core (a task's SIGSEGV passed on). Should the process outlive
// the signal (one whose default is to be ignored), it exits with the shell's code for it.
// Async-signal-safe.
[[noreturn]] inline void endProcessBySignal(int signal) noexcept {
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    ::_exit(shellCodeOfSignal(signal));
}

}  // namespace kv::platform
