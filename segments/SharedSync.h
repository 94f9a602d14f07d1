#pragma once
// The process-shared mutex and condition that lie inside the shared records.
//
// The words, their values and every step taken on them are those of the spin-based mutex and
// condition of Boost.Interprocess 1.81 (its generic emulation), so that a peer built on stock
// Boost meets this side on the same bytes in every role: waiter or notifier, holder or contender.
// Only how a waiting side passes its time is this project's own: a short spin for a handshake
// that is already under way, then sleeps of growing length up to a few milliseconds, so an idle
// wait costs next to nothing. Where the system can wake a sleeper of a shared word in another
// process (Linux), this side's notifiers also wake this side's sleepers (see notify_one); a
// stock Boost side never sleeps there and never wakes anyone, which the bounded sleeps cover.
//
// All-zero memory is a free mutex and an idle condition, so a zero-filled segment needs no
// construction.

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kv {

// The UTC clock at microsecond resolution, which the timed waits read: the same time as
// boost::posix_time::microsec_clock::universal_time(), without its calendar conversion, so that a
// handshake that reads it on every call pays little for it.
boost::posix_time::ptime utcNow();

// One 32-bit lock word: 0 free, 1 held. It never holds anything else, because a stock Boost
// unlocker swaps 1 for 0 and would leave any other value in place for ever.
class SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock() noexcept;
    // Locks before `deadline` (UTC) or returns false; a free mutex is taken even past the
    // deadline, and pos_infin waits without limit.
    bool timed_lock(const boost::posix_time::ptime& deadline);
    // Also wakes the sleepers of a notification that this thread made while holding a mutex
    // (see SharedCondition::notify_one), when its command has not been taken by then.
    void unlock() noexcept;

  private:
    friend class SharedCondition;
    friend struct SharedSyncLayout;
    // The same steps without the thread's count of held mutexes: the condition's entry lock is
    // taken by a notifier and released by a waiter, often in another process.
    void acquire();
    bool tryAcquire() noexcept;
    bool timedAcquire(const boost::posix_time::ptime& deadline);
    void release() noexcept;
    // unlock() without the wake of a pending notification, which the caller does later.
    void releaseHeld() noexcept;

    std::uint32_t word = 0;
};

using SharedLock = boost::interprocess::scoped_lock<SharedMutex>;

// The entry lock, the command and the waiter count. A notifier takes the entry lock, and keeps
// it until the waiters it addresses have taken its command; a waiter registers under the entry
// lock, and one that times out must win the entry lock before it may give up, so that it never
// leaves with a command meant for it.
class SharedCondition {
  public:
    SharedCondition() = default;
    SharedCondition(const SharedCondition&) = delete;
    SharedCondition& operator=(const SharedCondition&) = delete;

    // A notification made while this thread holds a SharedMutex (as the handshakes always do)
    // wakes sleeping waiters at this thread's next unlock, if they have not taken it by then: they
    // need the notifier's mutex before they can go on anyway, and a waiter that is still spinning
    // takes the command meanwhile and needs no system call. The condition must stay mapped until
    // that unlock. Without a mutex held, sleepers are woken before the call returns.
    void notify_one();
    void notify_all();

    // `lock` must own its mutex (boost::interprocess::lock_exception otherwise); it is released
    // during the wait and owned again on return, whatever the outcome.
    void wait(SharedLock& lock);
    template <class Predicate>
    void wait(SharedLock& lock, Predicate predicate) {
        while (!predicate()) wait(lock);
    }
    // False when `deadline` (UTC) passed without a notification; pos_infin waits without limit.
    bool timed_wait(SharedLock& lock, const boost::posix_time::ptime& deadline);
    // The predicate's value at the end: true as soon as it holds, else its value at the deadline.
    template <class Predicate>
    bool timed_wait(SharedLock& lock, const boost::posix_time::ptime& deadline,
                    Predicate predicate) {
        while (!predicate()) {
            if (!timed_wait(lock, deadline)) return predicate();
        }
        return true;
    }

  private:
    friend struct SharedSyncLayout;
    enum : std::uint32_t { kSleep = 0, kNotifyOne = 1, kNotifyAll = 2 };

    void notify(std::uint32_t command);
    bool waitUntil(SharedMutex& mutex, const boost::posix_time::ptime* deadline);

    SharedMutex enter;
    std::uint32_t command = kSleep;
    std::uint32_t waiters = 0;
};

// Where each word lies, as the shared records and a stock Boost peer see them.
struct SharedSyncLayout {
    static constexpr std::size_t mutexWord = offsetof(SharedMutex, word);
    static constexpr std::size_t conditionEnter = offsetof(SharedCondition, enter);
    static constexpr std::size_t conditionCommand = offsetof(SharedCondition, command);
    static constexpr std::size_t conditionWaiters = offsetof(SharedCondition, waiters);
    static constexpr std::uint32_t sleep = SharedCondition::kSleep;
    static constexpr std::uint32_t notifyOne = SharedCondition::kNotifyOne;
    static constexpr std::uint32_t notifyAll = SharedCondition::kNotifyAll;
};

static_assert(std::is_standard_layout_v<SharedMutex>);
static_assert(std::is_standard_layout_v<SharedCondition>);
static_assert(sizeof(SharedMutex) == 4, "the shared mutex is one 32-bit lock word");
static_assert(alignof(SharedMutex) == 4, "the shared mutex is 4-byte aligned");
static_assert(SharedSyncLayout::mutexWord == 0);
static_assert(sizeof(SharedCondition) == 12, "the shared condition is three 32-bit words");
static_assert(alignof(SharedCondition) == 4, "the shared condition is 4-byte aligned");
static_assert(SharedSyncLayout::conditionEnter == 0);
static_assert(SharedSyncLayout::conditionCommand == 4);
static_assert(SharedSyncLayout::conditionWaiters == 8);

}  // namespace kv
