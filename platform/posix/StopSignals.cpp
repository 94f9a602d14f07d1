#include "platform/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/EndBySignal.h"
#include "platform/posix/UniqueFd.h"

namespace kv::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

// Atomics, not volatile sig_atomic_t: the handler runs on whichever thread the signal reaches
// (the relay's too), and the main thread reads them. Lock-free, so a handler may use them.
std::atomic<int> stopSignal{0};
std::atomic<int> fromTerminal{0};
std::atomic<int> requestCount{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction previousActions[kStopSignalCount];
// The self-pipe through which a stop request wakes a wait that also waits for something else:
// the handler writes one byte (only the first request does) to wakeWrite, the number of
// wakeWriteEnd's descriptor as the handler may read it. None (-1) while StopSignals does not
// live, or when it could not make the pipe.
UniqueFd wakeRead;
UniqueFd wakeWriteEnd;
std::atomic<int> wakeWrite{-1};

// The first request is the one passed on; later ones are only counted.
extern "C" void onRunnerStopSignal(int signal, siginfo_t* info, void*) {
    if (requestCount < 1000) ++requestCount;
    if (stopSignal != 0) return;
    // The terminal's signals (Ctrl-C, a hang-up) come from the kernel, to the whole foreground
    // process group.
    fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
    stopSignal = signal;
    if (const int fd = wakeWrite; fd >= 0) {
        const int saved = errno;
        [[maybe_unused]] const ssize_t written = ::write(fd, "", 1);
        errno = saved;
    }
}

// A descriptor of the runner's own (platform::offStandardStreams), non-blocking; none on failure.
UniqueFd ownDescriptor(int opened) noexcept {
    UniqueFd fd = offStandardStreams(opened);
    if (fd.valid() && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) fd.reset();
    return fd;
}

void makeWakePipe() noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd readEnd = ownDescriptor(fds[0]);
    UniqueFd writeEnd = ownDescriptor(fds[1]);
    if (!readEnd.valid() || !writeEnd.valid()) return;
    wakeRead = std::move(readEnd);
    wakeWriteEnd = std::move(writeEnd);
    wakeWrite = wakeWriteEnd.get();
}

// The handlers have been put back by now; the write end is taken from a late one first.
void closeWakePipe() noexcept {
    wakeWrite = -1;
    wakeWriteEnd.reset();
    wakeRead.reset();
}

#ifdef SYS_pidfd_open
// A descriptor that becomes readable when the process `pid` ends (Linux 5.3 and later); none
// where the system has none.
UniqueFd openProcessDescriptor(pid_t pid) noexcept {
    return ownDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}
#else
UniqueFd openProcessDescriptor(pid_t) noexcept { return UniqueFd(); }
#endif

}  // namespace

StopSignals::StopSignals(const char*) noexcept {
    makeWakePipe();
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onRunnerStopSignal;
        sigemptyset(&action.sa_mask);
        // Restarted calls leave the relay's writes alone; every wait of the runner has a slice
        // short enough to see the request soon.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(kStopSignals[i], &action, &previousActions[i]);
    }
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
    }
    closeWakePipe();
}

int pendingStop() noexcept { return stopSignal; }

bool waitForEndOrStop(ChildProcess& child) {
    std::error_code ec;
    if (!child.running(ec)) {
        if (ec) child.wait();
        return true;
    }
    // Opened only while the child is known to run unreaped, so that its id names it.
    const UniqueFd ended = openProcessDescriptor(static_cast<pid_t>(child.id()));
    // Without either descriptor the wait looks again every 100 ms, as the run loop does.
    const int timeoutMs = ended.valid() && wakeRead.valid() ? -1 : 100;
    while (true) {
        if (!child.running(ec)) {
            if (ec) child.wait();
            return true;
        }
        if (pendingStop() != 0) return false;
        // A request that came after the look above has written to the pipe; negative
        // descriptors are skipped.
        pollfd watched[2] = {{wakeRead.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        ::poll(watched, 2, timeoutMs);
    }
}

void pauseUnlessStopped(std::chrono::milliseconds interval) noexcept {
    std::this_thread::sleep_for(interval);
}

int stopRequestCount() noexcept { return requestCount; }

void passStop(ChildProcess& child) noexcept {
    const int signal = stopSignal;
    if (signal == 0 || !child.valid()) return;
    const pid_t pid = static_cast<pid_t>(child.id());
    // A task's group holds what it started: a shell's children get the request too, instead of
    // only the shell, and can clean up before the grace ends.
    if (child.leadsGroup()) {
        ::kill(-pid, signal);
        return;
    }
    if (fromTerminal != 0 && ::getpgid(pid) == ::getpgrp()) return;
    ::kill(pid, signal);
}

bool anythingLeft(ChildProcess& child) noexcept {
    std::error_code ec;
    if (child.valid() && child.running(ec) && !ec) return true;
    if (!child.leadsGroup()) return false;
    // The group outlives its leader while any member is left; EPERM still means a member. Its
    // id cannot go to another process before it is empty.
    return ::kill(-static_cast<pid_t>(child.id()), 0) == 0 || errno == EPERM;
}

void killWhatIsLeft(ChildProcess& child) noexcept {
    if (child.leadsGroup()) ::kill(-static_cast<pid_t>(child.id()), SIGKILL);
    child.terminate();
}

void endBySignal(int signal) noexcept { endProcessBySignal(signal); }

}  // namespace kv::platform
