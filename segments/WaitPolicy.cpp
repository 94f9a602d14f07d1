#include "segments/WaitPolicy.h"

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <mutex>
#include <vector>

#include "segments/SharedSync.h"

namespace kv::sync {

namespace pt = boost::posix_time;

namespace {

std::uint32_t load(const std::uint32_t& word) noexcept {
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

// The other side of a handshake under way answers within microseconds: that long is worth a
// spin, in which the thread gives way every kSpinGiveWay.
constexpr microseconds kSpinTime(20);
constexpr microseconds kFirstSleep(50);
// A stock Boost notifier never wakes a sleeper: a waiter's sleeps stay within this bound while
// its condition is busy, so such a notifier is seen within about that long.
constexpr microseconds kLongestWaiterSleep(10000);
// A quiet condition is one of the relay's idle passes: one sleep a pass, since every wake-up
// costs tens of microseconds of CPU on a virtual machine.
constexpr microseconds kLongestQuietWaiterSleep(100000);
constexpr microseconds kWaiterYieldTime(1000);
constexpr microseconds kContenderYieldTime(2000);
constexpr microseconds kLongestContenderSleep(1000);
// A lock held for a second (or a word the steps never write) is a peer stalled or gone: a
// wake-up every 50 ms keeps its waiter below 1 % of a processor even where one costs a tenth
// of a millisecond (a virtual machine), and the 50 ms it may add to the release do not matter
// then.
constexpr microseconds kLongestQuietContenderSleep(50000);
constexpr std::chrono::seconds kQuietTime(1);
// A waiter that saw a command is busy taking it, on the cache line of the command and the entry
// lock: a notifier that looked at once would pull the line away from it, so it keeps off this
// long, then looks for this long whether the command was taken before it wakes sleepers.
constexpr std::chrono::nanoseconds kTakingTime(200);
constexpr microseconds kTakenSpin(2);

// A hurried waiter's notification is due any moment from a notifier that may wake nobody: a
// sleep this short costs little for the short while it lasts.
constexpr microseconds kLongestHurriedSleep(500);
// A notification that has not come this long after the scope began is not about to come: the
// waiter goes back to its usual steps, which cost a waiter kept waiting next to nothing.
constexpr std::chrono::milliseconds kHurryWindow(100);
// A hurried answer (HurriedAnswerScope) is on the path of every report: sleeps shorter still,
// for at most kHurriedAnswerWindow a report.
constexpr microseconds kLongestAnswerSleep(100);

thread_local void (*waitCheck)() = nullptr;
thread_local const std::uint32_t* answerDue = nullptr;
thread_local bool settleDue = false;
thread_local unsigned long wakesSeen = 0;

void relaxFor(std::chrono::nanoseconds time) noexcept {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) relaxProcessor();
}

// One timed lock attempt's memory: the word it gave up on, since when, and the step reached.
struct GaveUp {
    const std::uint32_t* word = nullptr;
    Clock::time_point since;
    microseconds step{0};
};
thread_local GaveUp lastGaveUp;

// What a thread remembers of its last notification of one condition.
struct NotifyHistory {
    bool soleWaiter = false;
    Clock::time_point began;
};

struct HistoryEntry {
    const void* condition;
    WaitHistory wait;
    NotifyHistory notify;
};
thread_local std::vector<HistoryEntry> histories;

// The command words whose waiters hurry, one entry per live HurriedWaitScope. A sleep looks at
// `hurryCount` only, unless a scope lives. `hurryWakes` counts the scopes' wakes, so that a
// sleep one of them cut short is not taken for a notifier's wake (which would teach the waiter
// that a notifier wakes it).
struct Hurry {
    const std::uint32_t* word;
    Clock::time_point since;
};
std::atomic<unsigned> hurryCount{0};
std::atomic<unsigned long> hurryWakes{0};
std::mutex hurryMutex;
std::vector<Hurry> hurries;

bool hurried(const std::uint32_t& word) {
    if (hurryCount.load() == 0) return false;
    const Clock::time_point now = Clock::now();
    const std::lock_guard<std::mutex> lock(hurryMutex);
    return std::any_of(hurries.begin(), hurries.end(), [&word, now](const Hurry& h) {
        return h.word == &word && now - h.since < kHurryWindow;
    });
}

}  // namespace

Schedule contenderSchedule() noexcept {
    return {kContenderYieldTime, kLongestContenderSleep, kLongestQuietContenderSleep};
}

Schedule waiterSchedule(bool unwokenNotifier) noexcept {
    return {kWaiterYieldTime, kLongestWaiterSleep,
            unwokenNotifier ? kLongestWaiterSleep : kLongestQuietWaiterSleep};
}

#if defined(__i386__) || defined(__x86_64__)
void relaxProcessor() noexcept { __builtin_ia32_pause(); }
#else
void relaxProcessor() noexcept {}
#endif

bool spinningHelps() noexcept {
    static const bool helps = platform::usableProcessors() > 1;
    return helps;
}

Pause::Pause(const Schedule& s) noexcept
    : schedule(s),
      phase(spinningHelps() ? Phase::spin : Phase::yield),
      nextGiveWay(kSpinGiveWay),
      sleep(kFirstSleep),
      awake(kSpinTime + s.yieldTime) {}

Pause::Pause(const Schedule& s, Clock::time_point quietSince, microseconds step,
             Clock::time_point registeredAt) noexcept
    : schedule(s),
      phase(Phase::yield),
      nextGiveWay(kSpinGiveWay),
      sleep(std::clamp(step, kFirstSleep, s.longestQuiet)),
      awake(kAwakeTime),
      started(true),
      start(registeredAt),
      goingOn(true),
      quietStart(quietSince) {}

Clock::duration Pause::elapsed() noexcept {
    const Clock::time_point t = Clock::now();
    // The clock is first read at the first look at it, not before the first look at the word:
    // most waits of a busy handshake end within the first few looks. (So `start` is never before
    // the registration, and the waiter stays awake at least kAwakeTime after it.)
    if (!started) {
        start = t;
        started = true;
    }
    return t - start;
}

Clock::time_point Pause::since() noexcept {
    elapsed();
    return goingOn ? quietStart : start;
}

void Pause::step(const std::uint32_t& word, std::uint32_t seen, bool expected,
                 const pt::ptime* deadline) {
    lastSleep = microseconds(0);
    if (!expected && sleep < schedule.longestQuiet) {
        phase = Phase::sleep;
        sleep = schedule.longestQuiet;
    }
    if (phase == Phase::spin) {
        if (++spins % kLooksPerClockRead != 0) {
            relaxProcessor();
            return;
        }
        const Clock::duration spent = elapsed();
        if (spent < kSpinTime) {
            if (spent >= nextGiveWay) {
                platform::yieldProcessor();
                nextGiveWay = spent + kSpinGiveWay;
            } else {
                relaxProcessor();
            }
            return;
        }
        phase = Phase::yield;
    }
    if (phase == Phase::yield) {
        if (elapsed() < awake) {
            platform::yieldProcessor();
            return;
        }
        phase = Phase::sleep;
    }
    // Before every sleep only: every wait gets there within a few milliseconds, and the check may
    // cost a system call (Windows looks at an event).
    checkWait();
    microseconds timeout = sleep;
    if (answerDue == &word && elapsed() < kHurriedAnswerWindow) {
        timeout = std::min(timeout, kLongestAnswerSleep);
    } else if (hurried(word)) {
        timeout = std::min(timeout, kLongestHurriedSleep);
    }
    if (deadline != nullptr) {
        const pt::time_duration left = *deadline - utcNow();
        if (!left.is_negative() && left.total_microseconds() < timeout.count()) {
            timeout = microseconds(left.total_microseconds() + 1);
        }
    }
    // The word's own value, whatever it is: a sleep while it holds another returns at once, and
    // a waiter that expected another value would spin.
    const unsigned long hurryWakesBefore = hurryWakes.load();
    lastEnd = platform::sleepOnWord(word, seen, timeout);
    if (lastEnd == platform::SleepEnd::woken && hurryWakes.load() != hurryWakesBefore) {
        lastEnd = platform::SleepEnd::other;
    }
    lastSleep = timeout;
    if (lastEnd == platform::SleepEnd::woken) ++wakesSeen;
    const bool quiet = !expected || Clock::now() - since() >= kQuietTime;
    sleep = std::min(sleep * 2, quiet ? schedule.longestQuiet : schedule.longest);
}

void Pause::retryAfterDeadline() noexcept {
    if (retrying) return;
    retrying = true;
    // A contender's steps from the first, the quiet time counted from now: an entry lock that
    // stays held for a second is a notifier gone, and its waiter must not spin either.
    schedule = contenderSchedule();
    phase = Phase::sleep;
    sleep = kFirstSleep;
    start = Clock::now();
    started = true;
    goingOn = false;
}

bool Pause::endedByWake() const noexcept {
    return lastSleep.count() > 0 && lastEnd == platform::SleepEnd::woken;
}

bool Pause::endedUnwoken() const noexcept {
    return lastSleep >= kLongestWaiterSleep && lastEnd == platform::SleepEnd::timedOut;
}

namespace {

HistoryEntry& historyOf(const void* condition) {
    for (HistoryEntry& e : histories) {
        if (e.condition == condition) return e;
    }
    histories.push_back(HistoryEntry{condition, WaitHistory{}, NotifyHistory{}});
    return histories.back();
}

}  // namespace

WaitHistory& waitHistory(const void* condition) { return historyOf(condition).wait; }

bool skipWake(const void* condition, bool soleWaiter, Clock::time_point began) {
    NotifyHistory& previous = historyOf(condition).notify;
    const bool skip =
        soleWaiter && previous.soleWaiter && Clock::now() - previous.began < kAwakeTime;
    previous = NotifyHistory{soleWaiter, began};
    return skip;
}

Pause timedLockPause(const std::uint32_t& word) noexcept {
    if (lastGaveUp.word == &word) {
        return Pause(contenderSchedule(), lastGaveUp.since, lastGaveUp.step, Clock::now());
    }
    return Pause(contenderSchedule());
}

void timedLockEnded(const std::uint32_t& word, bool gaveUp, Pause& pause) noexcept {
    if (gaveUp) {
        lastGaveUp = GaveUp{&word, pause.since(), pause.nextSleep()};
    } else if (lastGaveUp.word == &word) {
        lastGaveUp = GaveUp{};
    }
}

void wakeUnlessTaken(const std::uint32_t& command) noexcept {
    if (load(command) == SharedSyncLayout::sleep) return;
    if (spinningHelps()) {
        relaxFor(kTakingTime);
        const auto until = Clock::now() + kTakenSpin;
        do {
            if (load(command) == SharedSyncLayout::sleep) return;
            relaxProcessor();
        } while (Clock::now() < until);
    }
    platform::wakeWord(command);
}

void settleAtNextRelease() noexcept { settleDue = spinningHelps(); }

void settleAfterRelease() noexcept {
    if (!settleDue) return;
    settleDue = false;
    relaxFor(kTakingTime);
}

unsigned long sleepsCutByWake() noexcept { return wakesSeen; }

void checkWait() {
    if (waitCheck != nullptr) waitCheck();
}

}  // namespace kv::sync

namespace kv {

WaitCheckScope::WaitCheckScope(void (*check)()) noexcept : previous(sync::waitCheck) {
    sync::waitCheck = check;
}

WaitCheckScope::~WaitCheckScope() { sync::waitCheck = previous; }

HurriedWaitScope::HurriedWaitScope(const SharedCondition& condition)
    : word(&SharedSyncLayout::command(condition)) {
    {
        const std::lock_guard<std::mutex> lock(sync::hurryMutex);
        sync::hurries.push_back(sync::Hurry{word, sync::Clock::now()});
        ++sync::hurryCount;
    }
    // A sleep that began before the scope may be a waiter's longest: cut it short. (One that
    // looked for a scope just before it came and sleeps just after this wake runs its course.)
    ++sync::hurryWakes;
    platform::wakeWord(*word);
}

HurriedWaitScope::~HurriedWaitScope() {
    const std::lock_guard<std::mutex> lock(sync::hurryMutex);
    sync::hurries.erase(std::find_if(sync::hurries.begin(), sync::hurries.end(),
                                     [this](const sync::Hurry& h) { return h.word == word; }));
    --sync::hurryCount;
}

HurriedAnswerScope::HurriedAnswerScope(const SharedCondition& condition) noexcept
    : previous(sync::answerDue) {
    sync::answerDue = &SharedSyncLayout::command(condition);
}

HurriedAnswerScope::~HurriedAnswerScope() { sync::answerDue = previous; }

bool HurriedAnswerScope::hurries(const SharedCondition& condition) noexcept {
    return sync::answerDue == &SharedSyncLayout::command(condition);
}

unsigned HurriedWaitScope::live() noexcept { return sync::hurryCount.load(); }

bool HurriedWaitScope::hurries(const SharedCondition& condition) noexcept {
    try {
        return sync::hurried(SharedSyncLayout::command(condition));
    } catch (...) {
        return false;
    }
}

}  // namespace kv
