#pragma once
// Sleeping on a 32-bit word that lies in shared memory, and waking the sleepers of that word in
// any process: what the shared mutex and condition need from the system to wait calmly.

#include <chrono>
#include <cstdint>

namespace kv::platform {

enum class SleepEnd {
    woken,     // another thread or process called wakeWord on the word
    timedOut,  // the whole timeout passed
    other,     // the word did not hold `expected`, or the sleep was interrupted
};

// Sleeps at most about `timeout` while `word` holds `expected`. It may return earlier: when the
// word changes, when another process or thread calls wakeWord on it (where the system offers
// that), or for no reason at all; callers read the word again either way.
SleepEnd sleepOnWord(const std::uint32_t& word, std::uint32_t expected,
                     std::chrono::microseconds timeout) noexcept;

// Wakes every sleeper of sleepOnWord on `word`, in every process that maps it. Where the system
// offers no such wake across processes, does nothing: the sleepers' timeouts bound the delay.
void wakeWord(const std::uint32_t& word) noexcept;

// Gives the processor to another ready thread, if there is one.
void yieldProcessor() noexcept;

// The number of processors this process may run on (at least 1): spinning while waiting for
// another process only helps when that one can run at the same time.
unsigned usableProcessors() noexcept;

}  // namespace kv::platform
