#pragma once
// How this side passes its time between two looks at a shared word, and how it wakes this side's
// sleepers: the half of the shared mutex and condition that is this project's own. The words and
// the steps on them (SharedSync.h) decide what a look means; nothing here writes a word, so none
// of it can change what a stock Boost peer sees. The scopes below are what the runner, the relay
// and the entry point use to shape a thread's or the process's waits; kv::sync after them is what
// the steps call. None of it is a peer's concern, so the peer library's installed headers leave
// it out.

#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <cstdint>

#include "platform/WordWait.h"

namespace kv {

class SharedCondition;

// While it lives, every wait of this thread on a shared word (a lock, an entry lock, a notify's
// wait for the command slot, a condition's wait and its deadline's retries) calls `check` before
// each of its sleeps, and whatever `check` throws ends the wait: nothing is
// changed when it ends a lock attempt; a notify gives its entry lock back; a waiter leaves as a
// timeout would when no notification is under way (else its count stays, as a peer that walks
// away leaves it); and a SharedLock whose mutex the wait had released no longer owns it. The
// runner ends its waits this way on a stop request. Without a check (nullptr, and in every other
// thread) waits are as unlimited as their callers ask.
class WaitCheckScope {
  public:
    explicit WaitCheckScope(void (*check)()) noexcept;
    ~WaitCheckScope();
    WaitCheckScope(const WaitCheckScope&) = delete;
    WaitCheckScope& operator=(const WaitCheckScope&) = delete;

  private:
    void (*previous)();
};

// For the first 100 ms of its life, this process's waiters of `condition` sleep at most half a
// millisecond at a time, and its start cuts their sleeps under way short: for a notification
// that is about to come from a notifier that may wake nobody (a stock Boost one), such as the
// peer's last block once the run has ended. One that comes later is waited for as usual, at
// next to no cost. It writes no word; another process sees at most a spurious wake-up of its own
// sleepers, after which they read the word again. Scopes may overlap, on one condition or
// several.
class HurriedWaitScope {
  public:
    explicit HurriedWaitScope(const SharedCondition& condition);
    ~HurriedWaitScope();
    HurriedWaitScope(const HurriedWaitScope&) = delete;
    HurriedWaitScope& operator=(const HurriedWaitScope&) = delete;

    // Whether a scope on `condition` (at this address: another mapping of the same segment is
    // another condition here) lives.
    static bool hurries(const SharedCondition& condition) noexcept;
    // How many scopes live in this process.
    static unsigned live() noexcept;

  private:
    const std::uint32_t* word;
};

// While it lives, this thread's waits on `condition` sleep at most 0.1 ms at a time in their
// first sync::kHurriedAnswerWindow (below): for an answer due at once from a side that may wake
// nobody, such as a stock Boost peer taking the report just posted. Only this thread's memory is
// touched, never a system call, so that a busy handshake pays next to nothing for it; an answer
// slower than the window is waited for as any other. Scopes nest.
class HurriedAnswerScope {
  public:
    explicit HurriedAnswerScope(const SharedCondition& condition) noexcept;
    ~HurriedAnswerScope();
    HurriedAnswerScope(const HurriedAnswerScope&) = delete;
    HurriedAnswerScope& operator=(const HurriedAnswerScope&) = delete;

    // Whether a scope on `condition` lives in this thread.
    static bool hurries(const SharedCondition& condition) noexcept;

  private:
    const std::uint32_t* previous;
};

}  // namespace kv

namespace kv::sync {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// How one kind of wait passes its time: spin briefly (a handshake under way answers within
// microseconds), yield for `yieldTime` (the other side may just have lost its processor), then
// sleep in steps that double from a short first one up to `longest`, and up to `longestQuiet`
// once the wait has gone on for a second or the word holds a value that the algorithm never
// writes (a peer outside the protocol: nothing will come soon, and the waiter must not spin).
struct Schedule {
    microseconds yieldTime;
    microseconds longest;
    microseconds longestQuiet;
};

// A mutex or entry lock contender: the holds are short and an unlocker wakes nobody, so it
// yields longer (a holder that lost its processor gets it back sooner) and sleeps shorter.
Schedule contenderSchedule() noexcept;
// A condition's waiter. Its notifier wakes it when the notifier is this side's, so it may sleep
// longer; `unwokenNotifier` (a notifier seen never to wake it, as a stock Boost one) keeps its
// sleeps short even when the condition is quiet, so that such a notifier is seen soon.
Schedule waiterSchedule(bool unwokenNotifier) noexcept;

// Whether a waiting side may spin at all: only when the other side can run at the same time.
bool spinningHelps() noexcept;

// One look's worth of waiting in a spin: the processor's pause hint.
void relaxProcessor() noexcept;

// The steps of one wait on one word.
class Pause {
  public:
    explicit Pause(const Schedule& schedule) noexcept;
    // Goes on from an earlier wait of this thread that found the word unchanged since
    // `quietSince`: no spin, a yield only until kAwakeTime after `registeredAt` (see
    // skipWake), then sleeps of the length `step` they had grown to.
    Pause(const Schedule& schedule, Clock::time_point quietSince, microseconds step,
          Clock::time_point registeredAt) noexcept;

    // One step while `word` reads `seen`; `expected` is false when `seen` is a value the
    // algorithm never writes. A sleep never reaches past `deadline` while it is ahead (nullptr:
    // none). Calls this thread's wait check (see WaitCheckScope) before every sleep, and lets
    // what it throws through.
    void step(const std::uint32_t& word, std::uint32_t seen, bool expected,
              const boost::posix_time::ptime* deadline);

    // After a try of the entry lock past the deadline failed: a notifier's command or another
    // waiter's exit comes within a moment, and nobody wakes this sleeper for the entry lock, so
    // from now on sleeps are a contender's, never longer than the time to the next try.
    void retryAfterDeadline() noexcept;

    bool spinning() const noexcept { return phase == Phase::spin; }
    microseconds nextSleep() const noexcept { return sleep; }
    // How long the last step slept at most (0: it did not sleep).
    microseconds lastSleepBound() const noexcept { return lastSleep; }
    // When the waiting began, as far as this pause can tell.
    Clock::time_point since() noexcept;
    // Whether the last step was a sleep that a wake cut short.
    bool endedByWake() const noexcept;
    // Whether the last step was a sleep of the full active bound that nobody cut short.
    bool endedUnwoken() const noexcept;

  private:
    enum class Phase { spin, yield, sleep };

    Clock::duration elapsed() noexcept;

    Schedule schedule;
    Phase phase;
    unsigned spins = 0;
    Clock::duration nextGiveWay;
    microseconds sleep;
    // The spin and the yield end this long after `start`.
    Clock::duration awake;
    bool started = false;
    Clock::time_point start;
    // Where the quiet time is counted from: `start`, or an earlier wait's.
    bool goingOn = false;
    Clock::time_point quietStart;
    bool retrying = false;
    microseconds lastSleep{0};
    platform::SleepEnd lastEnd = platform::SleepEnd::other;
};

// While spinning, the clock (the UTC clock of a deadline, too) is read only every this many
// looks at the word: a look is what must be quick.
inline constexpr unsigned kLooksPerClockRead = 16;
// A spinning thread gives way this often, so that a thread ready to run on its processor (the
// relay has three threads) is not kept out for the whole spin.
inline constexpr microseconds kSpinGiveWay(5);

// Looks at `ready` for up to `limit` while the other side of a handshake under way is expected
// to answer within microseconds, giving way now and then as a spinning waiter does; true once it
// is ready. False at once where spinning does not help (one usable processor).
template <class Ready>
bool spinUntil(Ready&& ready, microseconds limit) {
    if (!spinningHelps()) return false;
    const Clock::time_point start = Clock::now();
    Clock::time_point giveWay = start + kSpinGiveWay;
    for (unsigned looks = 1;; ++looks) {
        if (ready()) return true;
        if (looks % kLooksPerClockRead != 0) {
            relaxProcessor();
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now - start >= limit) return false;
        if (now >= giveWay) {
            platform::yieldProcessor();
            giveWay = now + kSpinGiveWay;
        }
    }
}

// How long a HurriedAnswerScope keeps a wait's sleeps short.
inline constexpr std::chrono::milliseconds kHurriedAnswerWindow(50);

// No waiter of this side sleeps in the first kAwakeTime after it registered: a notifier that
// knows its waiter registered less than that ago needs neither to look nor to wake (skipWake).
inline constexpr microseconds kAwakeTime(100);

// What a thread learnt from its waits on one condition. A wait that follows one that timed out
// (a reader's next pass) goes on where that one stopped. A notifier whose command was found only
// after a sleep of the full active bound that nobody cut short never wakes sleepers; for it the
// sleeps stay short even when the condition is quiet, until a wake is seen again.
struct WaitHistory {
    bool quiet = false;
    Clock::time_point quietSince;
    microseconds step{0};
    bool unwokenNotifier = false;
};

// This thread's history of `condition`. Every condition a thread waits on or notifies keeps its
// own entry for the thread's life: a forgotten unwokenNotifier would let a quiet wait on a stock
// Boost notifier sleep ten times longer.
WaitHistory& waitHistory(const void* condition);

// Whether the notification of `condition` that this thread has just posted may skip the wake of
// sleepers. `began` is the clock read before the notification took the entry lock, `soleWaiter`
// whether it found a waiter count of 1. Exact: when this thread's previous notification of the
// condition also found one waiter, that waiter took it before anyone could register again (the
// entry lock stays held until then), so a single waiter now registered after that notification
// began; if that was less than kAwakeTime ago, the waiter is still awake and sees the command at
// its next look. A busy handshake so costs no look and no system call.
bool skipWake(const void* condition, bool soleWaiter, Clock::time_point began);

// The pause of a timed lock attempt on `word`: one that goes on from this thread's previous
// attempt on the same word, which gave up, sleeps at once at the step it had reached (a word held
// through a whole attempt is likely still held; the relay's passes retry every 100 ms).
Pause timedLockPause(const std::uint32_t& word) noexcept;
// Records how a timed lock attempt on `word` ended.
void timedLockEnded(const std::uint32_t& word, bool gaveUp, Pause& pause) noexcept;

// After a command was posted: wakes this side's sleepers of `command` unless a spinning waiter
// takes it within a moment (which saves a system call). Called before the notification returns.
void wakeUnlessTaken(const std::uint32_t& command) noexcept;

// After a skipped wake the waiter is about to take the command, on the cache line of the command
// and the entry lock, and then wants the mutex that this thread releases next: a notifier that
// looked at those words at once or went for the mutex again would pull the line away from it.
// So the release that follows keeps off for a moment (settleAfterRelease), which pays only
// there, in a busy handshake.
void settleAtNextRelease() noexcept;
void settleAfterRelease() noexcept;

// How many of this thread's sleeps on a shared word a wake cut short: what tells a wake that
// reached its sleeper from one that came too late.
unsigned long sleepsCutByWake() noexcept;

// Calls this thread's wait check, if one is set.
void checkWait();

}  // namespace kv::sync
