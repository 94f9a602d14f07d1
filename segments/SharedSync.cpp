// The words and the steps: exactly those of Boost.Interprocess 1.81's spin_mutex and
// spin_condition, which stock Boost peers run on the same bytes. Change nothing here that a peer
// could see (a value, an order of changes, a step taken or left out); how a side waits between
// two looks is WaitPolicy.cpp's. docs/protocol.md writes the steps down for a peer (the mutex in
// its section 2.1, the condition's notify and timed wait in 2.2), and the step numbers in the
// comments below are its.

#include "segments/SharedSync.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <chrono>

#include "segments/WaitPolicy.h"

namespace kv {

namespace {

namespace pt = boost::posix_time;
using sync::Pause;

// Every change of a word is a full-barrier read-modify-write, as the stock side's are; reads
// see the other side's last change.
std::uint32_t load(const std::uint32_t& word) noexcept {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

// Puts `with` if the word holds `expected`; returns what the word held before.
std::uint32_t compareAndSwap(std::uint32_t& word, std::uint32_t with,
                             std::uint32_t expected) noexcept {
    __atomic_compare_exchange_n(&word, &expected, with, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

std::uint32_t increment(std::uint32_t& word) noexcept {
    return __atomic_fetch_add(&word, 1u, __ATOMIC_SEQ_CST);
}

// Returns the value before the decrement.
std::uint32_t decrement(std::uint32_t& word) noexcept {
    return __atomic_fetch_sub(&word, 1u, __ATOMIC_SEQ_CST);
}

constexpr std::uint32_t kFree = 0;
constexpr std::uint32_t kHeld = 1;

// A lock word holding neither value was not written by this algorithm: it is never taken, and
// its contender waits quietly rather than spin.
bool lockValue(std::uint32_t value) noexcept { return value == kFree || value == kHeld; }

bool tryLockWord(std::uint32_t& word) noexcept {
    return compareAndSwap(word, kHeld, kFree) == kFree;
}

void lockWord(std::uint32_t& word) {
    if (tryLockWord(word)) return;
    Pause pause(sync::contenderSchedule());
    for (;;) {
        const std::uint32_t seen = load(word);
        if (seen == kFree && tryLockWord(word)) return;
        pause.step(word, seen, lockValue(seen), nullptr);
    }
}

bool timedLockWord(std::uint32_t& word, const pt::ptime& deadline) {
    if (deadline.is_pos_infinity()) {
        lockWord(word);
        return true;
    }
    if (tryLockWord(word)) return true;
    Pause pause = sync::timedLockPause(word);
    unsigned looks = 0;
    for (;;) {
        const std::uint32_t seen = load(word);
        pause.step(word, seen, lockValue(seen), &deadline);
        if (load(word) == kFree && tryLockWord(word)) {
            sync::timedLockEnded(word, false, pause);
            return true;
        }
        const bool lookAtClock = !pause.spinning() || ++looks % sync::kLooksPerClockRead == 0;
        if (lookAtClock && utcNow() >= deadline) {
            sync::timedLockEnded(word, true, pause);
            return false;
        }
    }
}

// A plain swap back: a stock Boost unlocker does the same. Nobody is woken: the word holds only
// 0 or 1, so nothing in it tells whether anyone sleeps on it, and a wake at every unlock would
// cost a system call in every handshake; contenders sleep in short steps instead.
void unlockWord(std::uint32_t& word) noexcept { compareAndSwap(word, kFree, kHeld); }

}  // namespace

pt::ptime utcNow() {
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return epoch + pt::microseconds(sinceEpoch.count());
}

void SharedMutex::lock() { lockWord(word); }

bool SharedMutex::try_lock() noexcept { return tryLockWord(word); }

bool SharedMutex::timed_lock(const pt::ptime& deadline) { return timedLockWord(word, deadline); }

void SharedMutex::unlock() noexcept {
    unlockWord(word);
    sync::settleAfterRelease();
}

void SharedCondition::notify_one() { notify(kNotifyOne); }

void SharedCondition::notify_all() { notify(kNotifyAll); }

void SharedCondition::notify(std::uint32_t what) {
    const sync::Clock::time_point began = sync::Clock::now();
    // Step 1 of notify (docs/protocol.md, 2.2): the entry lock, held from here until the last
    // addressed waiter has taken the command: no waiter can register meanwhile, so the count stays
    // what this notification addresses.
    enter.lock();
    // Step 2: nobody to address.
    const std::uint32_t addressed = load(waiters);
    if (addressed == 0) {
        enter.unlock();
        return;
    }
    // Step 3: post the command, and return with the entry lock held.
    try {
        Pause pause(sync::contenderSchedule());
        for (;;) {
            const std::uint32_t before = compareAndSwap(command, what, kSleep);
            if (before == kSleep) break;
            // Another command not taken yet; a value that no notifier writes never goes away.
            pause.step(command, before, before == kNotifyOne || before == kNotifyAll, nullptr);
        }
    } catch (...) {
        // Nothing posted: the entry lock back is harmless to every waiter.
        enter.unlock();
        throw;
    }
    if (sync::skipWake(this, addressed == 1, began)) {
        sync::settleAtNextRelease();
    } else {
        sync::wakeUnlessTaken(command);
    }
}

void SharedCondition::wait(SharedLock& lock) {
    if (!lock) throw boost::interprocess::lock_exception();
    waitUntil(lock, nullptr);
}

bool SharedCondition::timed_wait(SharedLock& lock, const pt::ptime& deadline) {
    if (!lock) throw boost::interprocess::lock_exception();
    if (deadline.is_pos_infinity()) {
        waitUntil(lock, nullptr);
        return true;
    }
    return waitUntil(lock, &deadline);
}

bool SharedCondition::waitUntil(SharedLock& lock, const pt::ptime* deadline) {
    SharedMutex& mutex = *lock.mutex();
    sync::WaitHistory& history = sync::waitHistory(this);
    // The timed wait's steps (docs/protocol.md, 2.2); a wait without a deadline takes them
    // without one.
    // Step 1: the entry lock; one not won by the deadline leaves everything as it was.
    if (deadline != nullptr) {
        if (!enter.timed_lock(*deadline)) return false;
    } else {
        enter.lock();
    }
    // Step 2: register, releasing the caller's mutex only once counted.
    increment(waiters);
    unlockWord(mutex.word);
    unlockWord(enter.word);
    sync::settleAfterRelease();
    // Read only for a wait that goes on from a quiet one: a busy handshake's waits never need it.
    const sync::Clock::time_point registeredAt =
        history.quiet ? sync::Clock::now() : sync::Clock::time_point{};

    const sync::Schedule schedule = sync::waiterSchedule(history.unwokenNotifier);
    bool timedOut = false;
    bool releaseEnter = false;
    try {
        for (;;) {
            // Step 3: poll the command; past the deadline, leave only with the entry lock won.
            Pause pause = history.quiet
                              ? Pause(schedule, history.quietSince, history.step, registeredAt)
                              : Pause(schedule);
            unsigned looks = 0;
            std::uint32_t seen = load(command);
            while (seen != kNotifyOne && seen != kNotifyAll) {
                pause.step(command, seen, seen == kSleep, deadline);
                // Reading the UTC clock costs more than a look at the word: while spinning,
                // only now and then.
                const bool lookAtClock =
                    !pause.spinning() || ++looks % sync::kLooksPerClockRead == 0;
                if (deadline != nullptr && lookAtClock && utcNow() >= *deadline) {
                    timedOut = enter.try_lock();
                    if (timedOut) break;
                    pause.retryAfterDeadline();
                }
                seen = load(command);
            }
            if (timedOut) {
                decrement(waiters);
                releaseEnter = true;
                if (!history.quiet) history.quietSince = pause.since();
                history.quiet = true;
                history.step = pause.nextSleep();
                break;
            }
            if (pause.endedByWake()) history.unwokenNotifier = false;
            if (pause.endedUnwoken()) history.unwokenNotifier = true;
            history.quiet = false;
            // Step 4: take the command.
            const std::uint32_t taken = compareAndSwap(command, kSleep, kNotifyOne);
            if (taken == kSleep) continue;  // another waiter took the single notification
            if (taken == kNotifyOne) {
                releaseEnter = true;
                decrement(waiters);
                break;
            }
            // A notification of all: the last waiter to leave ends it.
            releaseEnter = decrement(waiters) == 1;
            if (releaseEnter) compareAndSwap(command, kSleep, kNotifyAll);
            break;
        }
    } catch (...) {
        // Ended by the wait check: leave as a timeout does when no notification is under way.
        if (enter.try_lock()) {
            decrement(waiters);
            enter.unlock();
        }
        lock.release();
        throw;
    }
    if (releaseEnter) enter.unlock();
    // Step 5: the caller's mutex again.
    try {
        mutex.lock();
    } catch (...) {
        lock.release();
        throw;
    }
    return !timedOut;
}

}  // namespace kv
