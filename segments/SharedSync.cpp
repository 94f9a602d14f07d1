#include "segments/SharedSync.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <chrono>

#include "platform/WordWait.h"

namespace kv {

namespace {

namespace pt = boost::posix_time;
using std::chrono::microseconds;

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

#if defined(__i386__) || defined(__x86_64__)
void relaxProcessor() noexcept { __builtin_ia32_pause(); }
#else
void relaxProcessor() noexcept {}
#endif

using Clock = std::chrono::steady_clock;

// The other side of a handshake under way answers within microseconds: spin that long (only
// where both can run at once), then yield for a while (on a loaded machine the other side may
// just have lost its processor), then sleep in growing steps. For a condition the steps stop
// growing at a bound that keeps a stock Boost side, which never wakes anyone, seen within about
// 10 ms. Without the yields, relay throughput pinned to two cores fell to a fifth of stock
// Boost's: a sleeper's waker had to get a processor back first. A wait that goes on from a quiet
// one (a relay pass) yields no more, so an idle run pays nothing for them. The mutex's unlockers
// wake nobody and its holds are short, so a contender rather yields longer (a holder that lost
// its processor gets it back sooner) and sleeps shorter. Once
// a condition has stayed quiet for a second (over consecutive waits of one thread) the bound grows
// to 100 ms, a relay pass, unless its notifier was seen not to wake sleepers (WaitHistory): a
// wake-up costs tens of microseconds of CPU on a virtual machine, and ten of them a pass would be
// most of an idle runner's cost.
constexpr microseconds kSpinTime(20);
// A spinning waiter gives way this often, so that a thread that is ready to run on its processor
// is not kept out for the whole spin: with the relay's three threads on two processors, spinning
// without it halved the relay's rate.
constexpr microseconds kGiveWayEvery(5);
constexpr unsigned kRelaxesPerClockRead = 16;
constexpr microseconds kYieldTime(1000);
constexpr microseconds kFirstSleep(50);
constexpr microseconds kLongestSleep(10000);
constexpr microseconds kMutexYieldTime(2000);
constexpr microseconds kLongestMutexSleep(1000);
constexpr std::chrono::seconds kQuietTime(1);
constexpr microseconds kLongestQuietSleep(100000);
// How long a notifier lets a spinning waiter take its command (150 to 250 ns measured best on the
// report handshake, 400 ns and more lost again), then how long it looks whether the command was
// taken before it wakes sleepers.
constexpr std::chrono::nanoseconds kTakingTime(200);
constexpr microseconds kTakenSpin(2);

bool spinningHelps() {
    static const bool helps = platform::usableProcessors() > 1;
    return helps;
}

// How a waiting side passes its time between two looks at a shared word.
class Pause {
  public:
    // The sleeps grow up to `longest`, and up to `longestQuiet` once the word has been unchanged
    // for kQuietTime.
    Pause(microseconds yieldFor, microseconds longest, microseconds longestWhenQuiet)
        : yieldTime(yieldFor), longestActive(longest), longestQuiet(longestWhenQuiet) {}
    // Goes on from a wait on the same word that found it unchanged since `quietSince`: no spin,
    // and sleeps of the length they had grown to.
    Pause(microseconds longest, microseconds longestWhenQuiet, Clock::time_point quietSince,
          microseconds step)
        : phase(Phase::sleep),
          sleep(step),
          longestActive(longest),
          longestQuiet(longestWhenQuiet),
          started(true),
          start(quietSince) {}

    // One step while `word` reads `seen`. A sleep never reaches past `deadline` while that is
    // still ahead (nullptr: no deadline); once it has passed, the steps go on as without one.
    void step(const std::uint32_t& word, std::uint32_t seen, const pt::ptime* deadline) {
        lastSleep = microseconds(0);
        if (phase == Phase::spin) {
            // The clock is read now and then only: a look at the word is what must be quick.
            if (++spins % kRelaxesPerClockRead != 0) {
                relaxProcessor();
                return;
            }
            const Clock::duration spent = elapsed();
            if (spent < kSpinTime) {
                if (spent >= nextGiveWay) {
                    platform::yieldProcessor();
                    nextGiveWay = spent + kGiveWayEvery;
                } else {
                    relaxProcessor();
                }
                return;
            }
            phase = Phase::yield;
        }
        if (phase == Phase::yield) {
            if (elapsed() < kSpinTime + yieldTime) {
                platform::yieldProcessor();
                return;
            }
            phase = Phase::sleep;
        }
        microseconds timeout = sleep;
        if (deadline != nullptr) {
            const pt::time_duration left = *deadline - utcNow();
            if (!left.is_negative() && left.total_microseconds() < timeout.count()) {
                timeout = microseconds(left.total_microseconds() + 1);
            }
        }
        lastEnd = platform::sleepOnWord(word, seen, timeout);
        lastSleep = timeout;
        const microseconds longest = elapsed() < kQuietTime ? longestActive : longestQuiet;
        sleep = std::min(sleep * 2, longest);
    }

    microseconds nextSleep() const { return sleep; }
    // When the waiting began, as far as this pause can tell.
    Clock::time_point since() {
        elapsed();
        return start;
    }
    bool spinning() const { return phase == Phase::spin; }
    // Whether the last step was a sleep that a wake cut short.
    bool endedByWake() const {
        return lastSleep.count() > 0 && lastEnd == platform::SleepEnd::woken;
    }
    // Whether the last step was a long sleep that nobody cut short.
    bool endedUnwoken() const {
        return lastSleep >= kLongestSleep && lastEnd == platform::SleepEnd::timedOut;
    }

  private:
    enum class Phase { spin, yield, sleep };
    // Spinning only helps where the other side can run at the same time.
    Phase phase = spinningHelps() ? Phase::spin : Phase::yield;
    unsigned spins = 0;
    Clock::duration nextGiveWay{kGiveWayEvery};
    microseconds yieldTime{0};
    microseconds sleep = kFirstSleep;
    microseconds longestActive;
    microseconds longestQuiet;
    // Read at the first look at the clock, not before the first look at the word: most waits of
    // a busy handshake end within the first few looks, and every step before them counts.
    bool started = false;
    Clock::time_point start;
    microseconds lastSleep{0};
    platform::SleepEnd lastEnd = platform::SleepEnd::other;

    Clock::duration elapsed() {
        const Clock::time_point t = Clock::now();
        if (!started) {
            start = t;
            started = true;
        }
        return t - start;
    }
};

// What a thread learnt from its waits on one condition. A wait that follows one that ended
// without a notification (a reader's next pass) goes on where that one stopped. A notifier
// whose command was found only after a long sleep that nobody cut short never wakes sleepers
// (a stock Boost peer, or any notifier where the system has no wake across processes): for it,
// the sleeps stay short even when the condition is quiet, until a wake is seen again.
struct WaitHistory {
    const void* condition = nullptr;
    bool quiet = false;
    Clock::time_point quietSince;
    microseconds step{0};
    bool unwokenNotifier = false;
};

// What a thread keeps of a few conditions (KvPeer's thread, for one, waits on two in turn): the
// entry of `condition`, a fresh one in place of the oldest if it has none.
template <class Entry>
class PerCondition {
  public:
    Entry& of(const void* condition) noexcept {
        for (Entry& e : entries) {
            if (e.condition == condition) return e;
        }
        Entry& e = entries[next++ % kEntries];
        e = Entry{};
        e.condition = condition;
        return e;
    }

  private:
    static constexpr std::size_t kEntries = 4;
    Entry entries[kEntries];
    std::size_t next = 0;
};

thread_local PerCondition<WaitHistory> waitHistories;

// The mutexes this thread holds, and a notification it made while holding one, which the next
// unlock follows up.
struct PendingWake {
    const std::uint32_t* command = nullptr;
    bool waiterMayBeAsleep = false;
};
thread_local unsigned mutexesHeld = 0;
thread_local PendingWake pendingWake;

// A waiter that saw a command is busy taking it, on the cache line of the command and the entry
// lock, and then wants the mutex that the notifier has just released: a notifier that looked at
// the words again at once, or went for the mutex again, would pull the line away from it. So
// the notifier keeps off for a moment (measured on the report handshake: a tenth more reports
// per second).
void letWaiterSettle() noexcept {
    if (!spinningHelps()) return;
    const auto settled = Clock::now() + kTakingTime;
    while (Clock::now() < settled) relaxProcessor();
}

// Wakes the sleepers of a command word unless a spinning waiter takes the command first.
void wakeUnlessTaken(const std::uint32_t& command) noexcept {
    if (load(command) == SharedSyncLayout::sleep) return;
    if (spinningHelps()) {
        letWaiterSettle();
        const auto until = Clock::now() + kTakenSpin;
        do {
            if (load(command) == SharedSyncLayout::sleep) return;
            relaxProcessor();
        } while (Clock::now() < until);
    }
    platform::wakeWord(command);
}

// What a thread remembers of its last notification of one condition.
struct NotifyHistory {
    const void* condition = nullptr;
    Clock::time_point at;
    bool soleWaiter = false;
};

thread_local PerCondition<NotifyHistory> notifyHistories;

// Whether a waiter of the notification that this thread is making may have gone to sleep. A
// waiter sleeps only after it has waited longer than kYieldTime. When this thread's previous
// notification of the condition found a single waiter, that waiter took it before anyone could
// register again (a notifier keeps the entry lock until its command is taken), so a single waiter
// now began waiting after that notification; if that was less than kYieldTime ago, it is still
// spinning or yielding and needs no wake. This keeps a busy handshake free of the look and of
// the system call whatever the waiter is doing meanwhile. (A wait that goes on from one that
// timed out sleeps at once, but in steps that start at 50 us: one that began within that
// millisecond is seen within about another.)
bool waiterMayBeAsleep(const void* condition, bool soleWaiter) noexcept {
    NotifyHistory& history = notifyHistories.of(condition);
    const Clock::time_point t = Clock::now();
    const bool recent = soleWaiter && history.soleWaiter && t - history.at < kYieldTime;
    history.at = t;
    history.soleWaiter = soleWaiter;
    return !recent;
}

void wakePending() noexcept {
    const PendingWake pending = pendingWake;
    if (pending.command == nullptr) return;
    pendingWake = PendingWake{};
    if (pending.waiterMayBeAsleep) {
        wakeUnlessTaken(*pending.command);
    } else {
        letWaiterSettle();
    }
}

}  // namespace

pt::ptime utcNow() {
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return epoch + pt::microseconds(sinceEpoch.count());
}

void SharedMutex::lock() {
    acquire();
    ++mutexesHeld;
}

bool SharedMutex::try_lock() noexcept {
    if (!tryAcquire()) return false;
    ++mutexesHeld;
    return true;
}

bool SharedMutex::timed_lock(const pt::ptime& deadline) {
    if (!timedAcquire(deadline)) return false;
    ++mutexesHeld;
    return true;
}

void SharedMutex::unlock() noexcept {
    releaseHeld();
    // After the release: a woken waiter wants this mutex first, and the check need not delay it.
    wakePending();
}

void SharedMutex::releaseHeld() noexcept {
    release();
    if (mutexesHeld > 0) --mutexesHeld;
}

void SharedMutex::acquire() {
    if (tryAcquire()) return;
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    do {
        pause.step(word, 1, nullptr);
    } while (load(word) != 0 || !tryAcquire());
}

bool SharedMutex::tryAcquire() noexcept { return compareAndSwap(word, 1, 0) == 0; }

bool SharedMutex::timedAcquire(const pt::ptime& deadline) {
    if (deadline.is_pos_infinity()) {
        acquire();
        return true;
    }
    if (tryAcquire()) return true;
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    unsigned looks = 0;
    for (;;) {
        pause.step(word, 1, &deadline);
        if (load(word) == 0 && tryAcquire()) return true;
        // While spinning, the UTC clock is read now and then only, as in a condition's wait.
        const bool lookAtClock = !pause.spinning() || ++looks % kRelaxesPerClockRead == 0;
        if (lookAtClock && utcNow() >= deadline) return false;
    }
}

// No wake of the mutex's own contenders: the word may only be 0 or 1, so nothing in it tells
// whether anyone sleeps on it, and a wake on every unlock costs a system call in every handshake
// (measured: it cut the report handshake to a third). A contender spins through the usual short
// holds and otherwise sleeps in short, growing steps.
void SharedMutex::release() noexcept { compareAndSwap(word, 0, 1); }

void SharedCondition::notify_one() { notify(kNotifyOne); }

void SharedCondition::notify_all() { notify(kNotifyAll); }

void SharedCondition::notify(std::uint32_t what) {
    // Held from here until the last addressed waiter has taken the command: no waiter can
    // register meanwhile, so the count stays what this notification addresses.
    enter.acquire();
    const std::uint32_t addressed = load(waiters);
    if (addressed == 0) {
        enter.release();
        return;
    }
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    for (;;) {
        const std::uint32_t before = compareAndSwap(command, what, kSleep);
        if (before == kSleep) break;
        pause.step(command, before, nullptr);
    }
    const bool mayBeAsleep = waiterMayBeAsleep(this, addressed == 1);
    // A waiter that is still spinning takes the command within a moment, and then needs no
    // wake: that saves a system call. Under a mutex, the look is left to this thread's next
    // unlock, so that neither side waits for it meanwhile.
    if (mutexesHeld > 0) {
        if (pendingWake.command != &command) wakePending();
        pendingWake = PendingWake{&command, mayBeAsleep};
        return;
    }
    if (mayBeAsleep) wakeUnlessTaken(command);
}

void SharedCondition::wait(SharedLock& lock) {
    if (!lock) throw boost::interprocess::lock_exception();
    waitUntil(*lock.mutex(), nullptr);
}

bool SharedCondition::timed_wait(SharedLock& lock, const pt::ptime& deadline) {
    if (!lock) throw boost::interprocess::lock_exception();
    if (deadline.is_pos_infinity()) {
        waitUntil(*lock.mutex(), nullptr);
        return true;
    }
    return waitUntil(*lock.mutex(), &deadline);
}

bool SharedCondition::waitUntil(SharedMutex& mutex, const pt::ptime* deadline) {
    // Register under the entry lock, releasing the caller's mutex only once counted.
    if (deadline != nullptr) {
        if (!enter.timedAcquire(*deadline)) return false;
    } else {
        enter.acquire();
    }
    increment(waiters);
    mutex.releaseHeld();
    enter.release();
    // Only now, so that a notifier of this condition does not wait for the entry lock meanwhile.
    wakePending();

    WaitHistory& history = waitHistories.of(this);
    const microseconds longest = history.unwokenNotifier ? kLongestSleep : kLongestQuietSleep;

    bool timedOut = false;
    bool releaseEnter = false;
    for (;;) {
        Pause pause = history.quiet
                          ? Pause(kLongestSleep, longest, history.quietSince, history.step)
                          : Pause(kYieldTime, kLongestSleep, longest);
        unsigned looks = 0;
        while (load(command) == kSleep) {
            pause.step(command, kSleep, deadline);
            // Reading the UTC clock costs more than a look at the word: while spinning, only
            // now and then.
            const bool lookAtClock = !pause.spinning() || ++looks % kRelaxesPerClockRead == 0;
            if (deadline != nullptr && lookAtClock && utcNow() >= *deadline) {
                // Winning the entry lock proves that no notification is under way; otherwise
                // one is, and its command is waited for like any other.
                timedOut = enter.tryAcquire();
                if (timedOut) break;
            }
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
    if (releaseEnter) enter.release();
    mutex.lock();
    return !timedOut;
}

}  // namespace kv
