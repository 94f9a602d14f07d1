#pragma once
// The process-shared mutex and condition that lie inside the shared records.
//
// The words, their values and every step taken on them are those of the spin-based mutex and
// condition of Boost.Interprocess 1.81 (its generic emulation), so that a peer built on stock
// Boost meets this side on the same bytes in every role: waiter or notifier, holder or contender
// (SharedSync.cpp; docs/protocol.md, section 2, writes them down for a peer). This header holds
// only the words, their layout and the steps. How a waiting side passes its time is this
// project's own (WaitPolicy.h, with the scopes that shape a thread's waits): a short spin for a
// handshake already under way, a yield, then sleeps of growing length, so that an idle wait costs
// next to nothing. Where the system can wake a sleeper of a shared word in another process
// (Linux), this side's notifiers also wake this side's sleepers; a stock Boost side never sleeps
// there and never wakes anyone, which the bounded sleeps cover.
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
    void unlock() noexcept;

  private:
    friend class SharedCondition;
    friend struct SharedSyncLayout;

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

    // Returns once the command is posted (the entry lock stays held until the addressed waiters
    // have taken it), after waking this side's sleeping waiters, unless a spinning one took the
    // command at once.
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
    bool waitUntil(SharedLock& lock, const boost::posix_time::ptime* deadline);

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

    // The command word, which this side's waiting looks at and wakes sleepers of; it is
    // changed only by the steps.
    static const std::uint32_t& command(const SharedCondition& condition) noexcept {
        return condition.command;
    }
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
