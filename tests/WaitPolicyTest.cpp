// The scopes that shape this side's waits (segments/WaitPolicy.h): which waits they hurry, for
// how long, and that they never write a shared word.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "segments/SharedSync.h"
#include "segments/WaitPolicy.h"
#include "support/SyncArena.h"

namespace kv::test {
namespace {

constexpr ConditionWords kIdle{0, 0, 0};

TEST(HurriedWaitScope, HurriesItsConditionWhileAScopeLivesAndWritesNoWord) {
    SharedCondition condition;
    SharedCondition other;
    *wordPointer(&condition, SharedSyncLayout::conditionWaiters) = 1;  // a waiter elsewhere
    EXPECT_FALSE(HurriedWaitScope::hurries(condition));
    {
        const HurriedWaitScope first(condition);
        EXPECT_TRUE(HurriedWaitScope::hurries(condition));
        EXPECT_FALSE(HurriedWaitScope::hurries(other));
        {
            const HurriedWaitScope second(condition);
            const HurriedWaitScope third(other);
            EXPECT_TRUE(HurriedWaitScope::hurries(other));
        }
        EXPECT_TRUE(HurriedWaitScope::hurries(condition)) << "the first scope still lives";
        EXPECT_FALSE(HurriedWaitScope::hurries(other));
        EXPECT_EQ(wordsOf(condition), (ConditionWords{0, 0, 1}));
    }
    EXPECT_FALSE(HurriedWaitScope::hurries(condition));
    EXPECT_EQ(wordsOf(condition), (ConditionWords{0, 0, 1}));
    EXPECT_EQ(wordsOf(other), kIdle);
}

// The longest sleep that a waiter's steps on `condition`'s command word chose, from the wait's
// start until `from`, and from then until `to`.
std::pair<std::chrono::microseconds, std::chrono::microseconds> longestSleeps(
    SharedCondition& condition, std::chrono::milliseconds from, std::chrono::milliseconds to) {
    const std::uint32_t& command = *wordPointer(&condition, SharedSyncLayout::conditionCommand);
    sync::Pause pause(sync::waiterSchedule(false));
    std::pair<std::chrono::microseconds, std::chrono::microseconds> longest{};
    const auto start = sync::Clock::now();
    for (auto spent = sync::Clock::duration{}; spent < to; spent = sync::Clock::now() - start) {
        pause.step(command, SharedSyncLayout::sleep, true, nullptr);
        auto& bound = spent < from ? longest.first : longest.second;
        bound = std::max(bound, pause.lastSleepBound());
    }
    return longest;
}

TEST(HurriedAnswerScope, KeepsThisThreadsSleepsOnItsConditionShortForAWhile) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // Well inside the window, and well past it (a stalled machine only moves time on).
    const milliseconds inside = sync::kHurriedAnswerWindow / 2;
    const milliseconds past = sync::kHurriedAnswerWindow * 3;
    const microseconds hurriedBound(100);
    SharedCondition condition;
    SharedCondition other;
    {
        // A machine so loaded that the wait's spins and yields fill the whole window leaves no
        // sleep in it to look at: the case is set up again.
        std::pair<microseconds, microseconds> sleeps{};
        for (int attempt = 0; attempt < 20 && sleeps.first.count() == 0; ++attempt) {
            const HurriedAnswerScope hurry(condition);
            sleeps = longestSleeps(condition, inside, past);
        }
        const auto [early, late] = sleeps;
        EXPECT_GT(early.count(), 0) << "the wait never slept";
        EXPECT_LE(early.count(), hurriedBound.count()) << "hurried in its window";
        EXPECT_GT(late.count(), hurriedBound.count()) << "a slow answer is waited for as any other";
    }
    {
        const HurriedAnswerScope hurry(condition);
        EXPECT_TRUE(HurriedAnswerScope::hurries(condition));
        EXPECT_FALSE(HurriedAnswerScope::hurries(other));
        EXPECT_GT(longestSleeps(other, inside, inside).first.count(), hurriedBound.count())
            << "another condition";
        std::thread elsewhere([&condition, inside, hurriedBound] {
            EXPECT_FALSE(HurriedAnswerScope::hurries(condition));
            EXPECT_GT(longestSleeps(condition, inside, inside).first.count(), hurriedBound.count())
                << "another thread";
        });
        elsewhere.join();
        {
            const HurriedAnswerScope nested(other);
            EXPECT_TRUE(HurriedAnswerScope::hurries(other));
        }
        EXPECT_TRUE(HurriedAnswerScope::hurries(condition)) << "the outer scope is back";
    }
    EXPECT_FALSE(HurriedAnswerScope::hurries(condition));
    EXPECT_GT(longestSleeps(condition, inside, inside).first.count(), hurriedBound.count())
        << "after the scope";
    EXPECT_EQ(wordsOf(condition), kIdle) << "no word written";
}

TEST(HurriedWaitScope, KeepsTheProcesssSleepsOnItsConditionShortForAWhile) {
    const std::chrono::milliseconds inside(50);
    const std::chrono::milliseconds past(300);
    const std::chrono::microseconds hurriedBound(500);
    SharedCondition condition;
    // As above: a window filled by spins and yields on a loaded machine is set up again.
    std::pair<std::chrono::microseconds, std::chrono::microseconds> sleeps{};
    for (int attempt = 0; attempt < 20 && sleeps.first.count() == 0; ++attempt) {
        const HurriedWaitScope hurry(condition);
        sleeps = longestSleeps(condition, inside, past);
    }
    const auto [early, late] = sleeps;
    EXPECT_GT(early.count(), 0) << "the wait never slept";
    EXPECT_LE(early.count(), hurriedBound.count()) << "hurried at first";
    EXPECT_GT(late.count(), hurriedBound.count()) << "a late notification is waited for as usual";
}

}  // namespace
}  // namespace kv::test
