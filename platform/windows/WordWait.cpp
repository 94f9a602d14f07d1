// Windows has no wait on an address across processes (WaitOnAddress matches waiters of the same
// process only), and the shared words leave no room for a handle's name. So a sleeper sleeps
// for its timeout, rounded up to whole milliseconds, and a wake is left to that timeout. Sleep
// ends on a timer tick (15.6 ms unless some program raised the resolution): a shorter timeout
// lasts until the next tick. The resolution is left as it is, since a finer one costs the whole
// machine power; docs/protocol.md gives the waits' spans on such a tick.

#include "platform/WordWait.h"

#include <windows.h>

namespace kv::platform {

SleepEnd sleepOnWord(const std::uint32_t& word, std::uint32_t expected,
                     std::chrono::microseconds timeout) noexcept {
    if (timeout.count() <= 0) return SleepEnd::other;
    if (__atomic_load_n(&word, __ATOMIC_ACQUIRE) != expected) return SleepEnd::other;
    const auto milliseconds = (timeout.count() + 999) / 1000;
    Sleep(static_cast<DWORD>(milliseconds));
    return SleepEnd::timedOut;
}

void wakeWord(const std::uint32_t&) noexcept {}

void yieldProcessor() noexcept { SwitchToThread(); }

unsigned usableProcessors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count > 0 ? count : 1u;
}

}  // namespace kv::platform
