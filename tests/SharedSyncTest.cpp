// The process-shared mutex and condition: this project's types against stock Boost's spin-based
// ones on the same bytes (a helper process plays Boost's side), and the races that the
// condition's algorithm exists for, driven step by step on the words.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "segments/SharedSync.h"
#include "support/SyncArena.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;

constexpr ConditionWords kIdle{0, 0, 0};

pt::ptime utcNow() { return pt::microsec_clock::universal_time(); }

// A zero-filled SyncArena (or `size` bytes) in a named segment of its own, removed at the end.
class ArenaSegment {
  public:
    explicit ArenaSegment(std::size_t size = sizeof(SyncArena)) : name(uniqueInstanceName("sync")) {
        segment = std::make_unique<bip::shared_memory_object>(bip::create_only, name.c_str(),
                                                              bip::read_write);
        segment->truncate(static_cast<bip::offset_t>(size));
        mapping = std::make_unique<bip::mapped_region>(*segment, bip::read_write, 0, size);
        std::memset(mapping->get_address(), 0, size);
    }
    ~ArenaSegment() {
        mapping.reset();
        segment.reset();
        bip::shared_memory_object::remove(name.c_str());
    }
    SyncArena& arena() { return *static_cast<SyncArena*>(mapping->get_address()); }
    StressArena& stressArena() { return *static_cast<StressArena*>(mapping->get_address()); }

    // Starts kvh_sync_peer on this segment with `impl` ("boost" or "ours").
    std::unique_ptr<StartedProgram> startPeer(const std::string& impl,
                                              const std::vector<std::string>& roleArgs) {
        std::vector<std::string> args{impl, name};
        args.insert(args.end(), roleArgs.begin(), roleArgs.end());
        return std::make_unique<StartedProgram>(programPath("kvh_sync_peer"), args, binDir());
    }

    const std::string name;

  private:
    std::unique_ptr<bip::shared_memory_object> segment;
    std::unique_ptr<bip::mapped_region> mapping;
};

void expectFinished(StartedProgram& peer) {
    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// --- The mutex, contended by this side's threads and by another process -------------------

struct MutexCase {
    const char* name;
    int ourThreads;
    const char* peerImpl;  // nullptr: no other process
    int peerThreads;
};

void PrintTo(const MutexCase& c, std::ostream* out) { *out << c.name; }

class SharedMutexContention : public ::testing::TestWithParam<MutexCase> {};

TEST_P(SharedMutexContention, EveryIncrementUnderTheLockCounts) {
    const MutexCase& c = GetParam();
    constexpr long kTimes = 100000;
    ArenaSegment segment;
    SyncArena& arena = segment.arena();
    std::unique_ptr<StartedProgram> peer;
    if (c.peerImpl != nullptr) {
        peer = segment.startPeer(c.peerImpl,
                                 {"count", std::to_string(c.peerThreads), std::to_string(kTimes)});
    }
    // Everyone starts at once: the other process's threads count themselves ready in `turn`.
    const std::uint32_t peerThreads =
        c.peerImpl != nullptr ? static_cast<std::uint32_t>(c.peerThreads) : 0;
    ASSERT_TRUE(
        waitFor([&] { return __atomic_load_n(&arena.turn, __ATOMIC_SEQ_CST) == peerThreads; }));
    __atomic_store_n(&arena.release, 1u, __ATOMIC_SEQ_CST);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.ourThreads; ++t) {
        threads.emplace_back([&arena] {
            for (long i = 0; i < kTimes; ++i) {
                SharedLock lock(arena.mutex);
                const std::uint64_t seen = arena.counter;
                volatile int gap = 0;
                while (gap < 50) gap = gap + 1;
                arena.counter = seen + 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (peer) expectFinished(*peer);
    EXPECT_EQ(arena.counter,
              static_cast<std::uint64_t>((c.ourThreads + static_cast<long>(peerThreads)) * kTimes));
    EXPECT_EQ(wordOf(arena.mutex), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mixes, SharedMutexContention,
                         ::testing::Values(MutexCase{"ThreadsOfThisSide", 4, nullptr, 0},
                                           MutexCase{"BoostThreadsInAnotherProcess", 2, "boost", 2},
                                           MutexCase{"OneBoostProcessAgainstOneThread", 1, "boost",
                                                     1},
                                           MutexCase{"ThisSideInAnotherProcess", 2, "ours", 2}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(SharedMutex, TimedLockFailsWhileAnotherProcessHoldsItAndTakesAFreeOnePastTheDeadline) {
    SharedMutex mutex;
    *wordPointer(&mutex, SharedSyncLayout::mutexWord) = 1;  // held elsewhere
    {
        SharedLock lock(mutex, utcNow() + pt::milliseconds(20));
        EXPECT_FALSE(lock.owns());
    }
    EXPECT_EQ(wordOf(mutex), 1u);
    *wordPointer(&mutex, SharedSyncLayout::mutexWord) = 0;
    {
        SharedLock lock(mutex, utcNow() - pt::seconds(1));
        EXPECT_TRUE(lock.owns());
        EXPECT_EQ(wordOf(mutex), 1u);
    }
    EXPECT_EQ(wordOf(mutex), 0u);
}

// --- The condition: the report handshake's pattern, across processes ------------------------

struct HandshakeCase {
    const char* name;
    const char* peerImpl;
    long passMicros;  // 0: waits without a limit; else short passes whose ends race the notifies
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class SharedConditionHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// This side makes the even moves (waiting on `second`, notifying `first`), the other process
// the odd ones: each side is waiter and notifier in turn, and no notification may be lost.
TEST_P(SharedConditionHandshake, EveryMoveIsSeenAndTheWordsEndIdle) {
    const HandshakeCase& c = GetParam();
    constexpr std::uint32_t kMoves = 2000;
    ArenaSegment segment;
    SyncArena& arena = segment.arena();
    auto peer = segment.startPeer(
        c.peerImpl, {"handshake", std::to_string(kMoves), std::to_string(c.passMicros)});
    {
        SharedLock lock(arena.mutex);
        while (arena.turn < kMoves) {
            if (arena.turn % 2 == 0) {
                ++arena.turn;
                arena.first.notify_one();
            } else if (c.passMicros == 0) {
                arena.second.wait(lock, [&] { return arena.turn % 2 == 0; });
            } else {
                arena.second.timed_wait(lock, utcNow() + pt::microseconds(c.passMicros),
                                        [&] { return arena.turn % 2 == 0; });
            }
        }
    }
    expectFinished(*peer);
    EXPECT_EQ(arena.turn, kMoves);
    EXPECT_EQ(wordOf(arena.mutex), 0u);
    EXPECT_EQ(wordsOf(arena.first), kIdle);
    EXPECT_EQ(wordsOf(arena.second), kIdle);
}

INSTANTIATE_TEST_SUITE_P(Peers, SharedConditionHandshake,
                         ::testing::Values(HandshakeCase{"BoostWithoutLimit", "boost", 0},
                                           HandshakeCase{"BoostInShortPasses", "boost", 300},
                                           HandshakeCase{"ThisSideWithoutLimit", "ours", 0},
                                           HandshakeCase{"ThisSideInShortPasses", "ours", 300}),
                         [](const auto& c) { return std::string(c.param.name); });

// --- The report handshake under stress: two processes, several threads a side ---------------

struct StressCase {
    const char* name;
    const char* sides[2];
};

void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }

class SharedSyncStress : public ::testing::TestWithParam<StressCase> {};

// Producers and consumers on both sides, more threads than processors: every item is taken once,
// nobody is ever inside the mutex with another, nothing stalls (the helpers' waits have no
// limit, so a lost wake stalls them), and the words end idle.
TEST_P(SharedSyncStress, EveryItemIsTakenOnceUnderExclusionWithoutAStall) {
    constexpr int kProducers = 3;
    constexpr int kConsumers = 3;
    constexpr std::uint32_t kItems = 6000;  // per producer
    ArenaSegment segment(sizeof(StressArena));
    StressArena& arena = segment.stressArena();
    const std::uint32_t total = 2 * kProducers * kItems;
    static_assert(2 * kProducers * kItems <= kStressMaxItems);
    __atomic_store_n(&arena.total, total, __ATOMIC_SEQ_CST);
    std::vector<std::unique_ptr<StartedProgram>> sides;
    for (unsigned side = 0; side < 2; ++side) {
        sides.push_back(std::make_unique<StartedProgram>(
            programPath("kvh_sync_peer"),
            std::vector<std::string>{GetParam().sides[side], segment.name, "stress",
                                     std::to_string(side), std::to_string(kProducers),
                                     std::to_string(kConsumers), std::to_string(kItems)},
            binDir()));
    }
    // A stall shows as a helper still running at the limit: it is killed, with exit code -999.
    for (auto& side : sides) expectFinished(*side);
    EXPECT_EQ(arena.broken, 0u) << "threads met inside the mutex";
    EXPECT_EQ(arena.consumed, total);
    std::uint32_t lost = 0;
    std::uint32_t doubled = 0;
    for (std::uint32_t id = 1; id <= total; ++id) {
        if (arena.seen[id] == 0) ++lost;
        if (arena.seen[id] > 1) ++doubled;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(arena.slot, 0u);
    EXPECT_EQ(wordOf(arena.mutex), 0u);
    EXPECT_EQ(wordsOf(arena.ready), kIdle);
    EXPECT_EQ(wordsOf(arena.taken), kIdle);
}

INSTANTIATE_TEST_SUITE_P(Mixes, SharedSyncStress,
                         ::testing::Values(StressCase{"ThisSideAgainstStockBoost",
                                                      {"ours", "boost"}},
                                           StressCase{"ThisSideOnBothSides", {"ours", "ours"}}),
                         [](const auto& c) { return std::string(c.param.name); });

// --- notify_all: several waiters of both kinds, notified by either kind ---------------------

struct NotifyAllCase {
    const char* name;
    int ourWaiters;
    int boostWaiters;  // threads of a helper process
    bool boostNotifies;
};

void PrintTo(const NotifyAllCase& c, std::ostream* out) { *out << c.name; }

class SharedConditionNotifyAll : public ::testing::TestWithParam<NotifyAllCase> {};

TEST_P(SharedConditionNotifyAll, ReleasesEveryWaiterAndLeavesTheWordsIdle) {
    const NotifyAllCase& c = GetParam();
    const auto total = static_cast<std::uint32_t>(c.ourWaiters + c.boostWaiters);
    ArenaSegment segment;
    SyncArena& arena = segment.arena();
    std::unique_ptr<StartedProgram> boostWaiters;
    if (c.boostWaiters > 0) {
        boostWaiters = segment.startPeer("boost", {"wait", std::to_string(c.boostWaiters)});
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < c.ourWaiters; ++t) {
        threads.emplace_back([&arena] {
            SharedLock lock(arena.mutex);
            arena.first.wait(lock, [&] { return arena.release != 0; });
            ++arena.counter;
        });
    }
    ASSERT_TRUE(waitFor([&] {
        return wordAt(&arena.first, SharedSyncLayout::conditionWaiters) == total;
    })) << "not every waiter came to wait";
    if (c.boostNotifies) {
        expectFinished(*segment.startPeer("boost", {"notify-all", std::to_string(total)}));
    } else {
        SharedLock lock(arena.mutex);
        arena.release = 1;
        arena.first.notify_all();
    }
    for (auto& t : threads) t.join();
    if (boostWaiters) expectFinished(*boostWaiters);
    EXPECT_EQ(arena.counter, total);
    EXPECT_EQ(wordsOf(arena.first), kIdle);
    EXPECT_EQ(wordOf(arena.mutex), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mixes, SharedConditionNotifyAll,
                         ::testing::Values(NotifyAllCase{"ThisSideOnly", 4, 0, false},
                                           NotifyAllCase{"MixedWaitersThisSideNotifies", 2, 3,
                                                         false},
                                           NotifyAllCase{"ThisSideWaitsBoostNotifies", 3, 0, true},
                                           NotifyAllCase{"MixedWaitersBoostNotifies", 2, 2, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// --- Deadlines ----------------------------------------------------------------------------------

TEST(SharedCondition, AWaitWithoutNotificationEndsAtItsDeadlineAndLeavesNoWaiter) {
    SharedMutex mutex;
    SharedCondition condition;
    SharedLock lock(mutex);
    const pt::ptime deadline = utcNow() + pt::milliseconds(30);
    EXPECT_FALSE(condition.timed_wait(lock, deadline));
    EXPECT_GE(utcNow(), deadline);
    EXPECT_TRUE(lock.owns());
    EXPECT_EQ(wordOf(mutex), 1u);
    EXPECT_EQ(wordsOf(condition), kIdle);
    // With nobody waiting, a notification returns at once and keeps no entry lock.
    condition.notify_one();
    EXPECT_EQ(wordsOf(condition), kIdle);
    // The predicate's value decides at the deadline.
    int calls = 0;
    EXPECT_FALSE(condition.timed_wait(lock, utcNow() + pt::milliseconds(5), [&] {
        ++calls;
        return false;
    }));
    EXPECT_GE(calls, 2);
    EXPECT_TRUE(condition.timed_wait(lock, utcNow() - pt::seconds(1), [] { return true; }));
}

TEST(SharedCondition, AWaiterThatCannotRegisterByItsDeadlineKeepsTheCallersLock) {
    SharedMutex mutex;
    SharedCondition condition;
    // A notifier elsewhere holds the entry lock (say it stopped in the middle).
    *wordPointer(&condition, SharedSyncLayout::conditionEnter) = 1;
    SharedLock lock(mutex);
    EXPECT_FALSE(condition.timed_wait(lock, utcNow() + pt::milliseconds(20)));
    EXPECT_TRUE(lock.owns());
    EXPECT_EQ(wordOf(mutex), 1u);
    EXPECT_EQ(wordsOf(condition), (ConditionWords{1, 0, 0}));
}

TEST(SharedCondition, AWaitNeedsALockThatOwnsItsMutex) {
    SharedMutex mutex;
    SharedCondition condition;
    SharedLock lock(mutex, bip::defer_lock);
    EXPECT_THROW(condition.wait(lock), bip::lock_exception);
    EXPECT_THROW(condition.timed_wait(lock, utcNow()), bip::lock_exception);
}

// A waiter whose deadline passes while a notification is under way (the notifier has the entry
// lock but has not yet posted its command, as a stock Boost notifier may be) must neither leave
// without it nor hang: it waits for the command and takes it. The notifier is played by hand on
// the words, the way a notifier in another process would change them.
class SharedConditionLateCommand : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SharedConditionLateCommand, IsTakenByAWaiterPastItsDeadline) {
    std::uint32_t* enter = nullptr;
    // The notifier must win the entry lock before the waiter's deadline; on a loaded machine it
    // may come too late, and then the case is set up again with a later deadline.
    for (long limit = 50; limit <= 6400; limit *= 4) {
        SharedMutex mutex;
        SharedCondition condition;
        enter = wordPointer(&condition, SharedSyncLayout::conditionEnter);
        const pt::ptime deadline = utcNow() + pt::milliseconds(limit);
        std::atomic<bool> returned{false};
        bool notified = false;
        std::thread waiter([&] {
            SharedLock lock(mutex);
            notified = condition.timed_wait(lock, deadline);
            returned = true;
        });
        ASSERT_TRUE(waitFor([&] {
            return returned || wordAt(&condition, SharedSyncLayout::conditionWaiters) == 1;
        }));
        if (returned) {  // its deadline passed before it was seen waiting
            waiter.join();
            continue;
        }
        // The notifier's first step: the entry lock, with one waiter counted.
        ASSERT_TRUE(waitFor([&] {
            std::uint32_t expected = 0;
            return __atomic_compare_exchange_n(enter, &expected, 1u, false, __ATOMIC_SEQ_CST,
                                               __ATOMIC_SEQ_CST);
        }));
        if (utcNow() >= deadline) {
            __atomic_store_n(enter, 0u, __ATOMIC_SEQ_CST);
            waiter.join();
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return utcNow() > deadline + pt::milliseconds(5); }));
        EXPECT_FALSE(returned) << "the waiter left while a notification was under way";
        // The notifier's second step: the command.
        std::uint32_t expected = SharedSyncLayout::sleep;
        ASSERT_TRUE(__atomic_compare_exchange_n(
            wordPointer(&condition, SharedSyncLayout::conditionCommand), &expected, GetParam(),
            false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
        waiter.join();
        EXPECT_TRUE(notified);
        EXPECT_EQ(wordsOf(condition), kIdle);
        EXPECT_EQ(wordOf(mutex), 0u);
        return;
    }
    FAIL() << "the entry lock was never won before the waiter's deadline";
}

INSTANTIATE_TEST_SUITE_P(Commands, SharedConditionLateCommand,
                         ::testing::Values(SharedSyncLayout::notifyOne,
                                           SharedSyncLayout::notifyAll),
                         [](const auto& c) {
                             return c.param == SharedSyncLayout::notifyOne ? "NotifyOne"
                                                                           : "NotifyAll";
                         });

}  // namespace
}  // namespace kv::test
