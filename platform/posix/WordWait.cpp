// The native build's target is Linux: a futex on the shared word (not the process-private kind,
// which would only match waiters of the same address space) sleeps with a timeout and is woken
// by a store-then-wake in any process that maps the same page.

#include "platform/WordWait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace kv::platform {

SleepEnd sleepOnWord(const std::uint32_t& word, std::uint32_t expected,
                     std::chrono::microseconds timeout) noexcept {
    if (timeout.count() <= 0) return SleepEnd::other;
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    relative.tv_nsec = static_cast<long>(timeout.count() % 1000000 * 1000);
    if (syscall(SYS_futex, const_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &relative,
                nullptr, 0) == 0) {
        return SleepEnd::woken;
    }
    // EAGAIN: the word had changed; EINTR: a signal.
    return errno == ETIMEDOUT ? SleepEnd::timedOut : SleepEnd::other;
}

void wakeWord(const std::uint32_t& word) noexcept {
    syscall(SYS_futex, const_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void yieldProcessor() noexcept { sched_yield(); }

unsigned usableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace kv::platform
