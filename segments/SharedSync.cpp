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
constexpr unsigned kRelaxesPerClockRead = 16;
constexpr microseconds kYieldTime(1000);
constexpr microseconds kFirstSleep(50);
constexpr microseconds kLongestSleep(10000);
constexpr microseconds kMutexYieldTime(2000);
constexpr microseconds kLongestMutexSleep(1000);
constexpr std::chrono::seconds kQuietTime(1);
constexpr microseconds kLongestQuietSleep(100000);
// How long a notifier looks whether a spinning waiter took its command before it wakes sleepers.
constexpr microseconds kTakenSpin(2);

bool spinningHelps() {
    static const bool helps = platform::usableProcessors() > 1;
    return helps;
}

// The UTC clock at microsecond resolution, as microsec_clock::universal_time() reads it, without
// its calendar conversion: this runs in every poll of a timed wait.
pt::ptime now() {
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return epoch + pt::microseconds(sinceEpoch.count());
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
          start(quietSince) {}

    // One step while `word` reads `seen`. A sleep never reaches past `deadline` while that is
    // still ahead (nullptr: no deadline); once it has passed, the steps go on as without one.
    void step(const std::uint32_t& word, std::uint32_t seen, const pt::ptime* deadline) {
        lastSleep = microseconds(0);
        if (phase == Phase::spin) {
            // The clock is read now and then only: a look at the word is what must be quick.
            if (++spins % kRelaxesPerClockRead != 0 || Clock::now() - start < kSpinTime) {
                relaxProcessor();
                return;
            }
            phase = Phase::yield;
        }
        if (phase == Phase::yield) {
            if (Clock::now() - start < kSpinTime + yieldTime) {
                platform::yieldProcessor();
                return;
            }
            phase = Phase::sleep;
        }
        microseconds timeout = sleep;
        if (deadline != nullptr) {
            const pt::time_duration left = *deadline - now();
            if (!left.is_negative() && left.total_microseconds() < timeout.count()) {
                timeout = microseconds(left.total_microseconds() + 1);
            }
        }
        lastEnd = platform::sleepOnWord(word, seen, timeout);
        lastSleep = timeout;
        const microseconds longest =
            Clock::now() - start < kQuietTime ? longestActive : longestQuiet;
        sleep = std::min(sleep * 2, longest);
    }

    microseconds nextSleep() const { return sleep; }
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
    microseconds yieldTime{0};
    microseconds sleep = kFirstSleep;
    microseconds longestActive;
    microseconds longestQuiet;
    Clock::time_point start = Clock::now();
    microseconds lastSleep{0};
    platform::SleepEnd lastEnd = platform::SleepEnd::other;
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

// A few conditions per thread: KvPeer's thread, for one, waits on two in turn.
constexpr std::size_t kHistories = 4;
thread_local WaitHistory histories[kHistories];
thread_local std::size_t nextHistory = 0;

WaitHistory& historyOf(const void* condition) {
    for (WaitHistory& h : histories) {
        if (h.condition == condition) return h;
    }
    WaitHistory& h = histories[nextHistory++ % kHistories];
    h = WaitHistory{};
    h.condition = condition;
    return h;
}

}  // namespace

void SharedMutex::lock() {
    if (try_lock()) return;
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    do {
        pause.step(word, 1, nullptr);
    } while (!try_lock());
}

bool SharedMutex::try_lock() noexcept { return compareAndSwap(word, 1, 0) == 0; }

bool SharedMutex::timed_lock(const pt::ptime& deadline) {
    if (deadline.is_pos_infinity()) {
        lock();
        return true;
    }
    if (try_lock()) return true;
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    while (now() < deadline) {
        if (try_lock()) return true;
        pause.step(word, 1, &deadline);
    }
    return false;
}

// No wake here: the word may only be 0 or 1, so nothing in it tells whether anyone sleeps on
// it, and a wake on every unlock costs a system call in every handshake (measured: it cut the
// report handshake to a third). A contender spins through the usual short holds and otherwise
// sleeps in short, growing steps.
void SharedMutex::unlock() noexcept { compareAndSwap(word, 0, 1); }

void SharedCondition::notify_one() { notify(kNotifyOne); }

void SharedCondition::notify_all() { notify(kNotifyAll); }

void SharedCondition::notify(std::uint32_t what) {
    // Held from here until the last addressed waiter has taken the command: no waiter can
    // register meanwhile, so the count stays what this notification addresses.
    enter.lock();
    if (load(waiters) == 0) {
        enter.unlock();
        return;
    }
    Pause pause(kMutexYieldTime, kLongestMutexSleep, kLongestMutexSleep);
    for (;;) {
        const std::uint32_t before = compareAndSwap(command, what, kSleep);
        if (before == kSleep) break;
        pause.step(command, before, nullptr);
    }
    // A waiter that is still spinning takes the command within a moment, and then needs no
    // wake: that saves a system call in every busy handshake. A sleeping one is woken.
    if (spinningHelps()) {
        const auto until = std::chrono::steady_clock::now() + kTakenSpin;
        do {
            if (load(command) == kSleep) return;
            relaxProcessor();
        } while (std::chrono::steady_clock::now() < until);
    }
    platform::wakeWord(command);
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
        if (!enter.timed_lock(*deadline)) return false;
    } else {
        enter.lock();
    }
    increment(waiters);
    mutex.unlock();
    enter.unlock();

    WaitHistory& history = historyOf(this);
    const Clock::time_point started = Clock::now();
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
            if (deadline != nullptr && lookAtClock && now() >= *deadline) {
                // Winning the entry lock proves that no notification is under way; otherwise
                // one is, and its command is waited for like any other.
                timedOut = enter.try_lock();
                if (timedOut) break;
            }
        }
        if (timedOut) {
            decrement(waiters);
            releaseEnter = true;
            if (!history.quiet) history.quietSince = started;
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
    if (releaseEnter) enter.unlock();
    mutex.lock();
    return !timedOut;
}

}  // namespace kv
