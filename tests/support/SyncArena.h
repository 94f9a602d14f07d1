#pragma once
// A small shared record for the tests of the process-shared mutex and condition. The same bytes
// are seen through this project's types or through stock Boost's spin-based ones, so that the
// two meet on them across processes (a helper program built on stock Boost plays the other side).

#include <boost/interprocess/sync/spin/condition.hpp>
#include <boost/interprocess/sync/spin/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "segments/SharedSync.h"

namespace kv::test {

template <class Mutex, class Condition>
struct SyncArenaOf {
    Mutex mutex;
    Condition first;        // the helper waits on it in the handshake; notify-all waiters too
    Condition second;       // the test's side waits on it in the handshake
    std::uint32_t turn;     // guarded by mutex: moves made in the handshake
    std::uint32_t release;  // guarded by mutex: set once to let the other side go
    std::uint64_t counter;  // guarded by mutex
};

using SyncArena = SyncArenaOf<SharedMutex, SharedCondition>;
using BoostSyncArena = SyncArenaOf<boost::interprocess::ipcdetail::spin_mutex,
                                   boost::interprocess::ipcdetail::spin_condition>;

static_assert(sizeof(SyncArena) == 48 && sizeof(BoostSyncArena) == sizeof(SyncArena));
static_assert(offsetof(SyncArena, first) == 4 && offsetof(BoostSyncArena, first) == 4);
static_assert(offsetof(SyncArena, second) == 16 && offsetof(BoostSyncArena, second) == 16);
static_assert(offsetof(SyncArena, counter) == 40 && offsetof(BoostSyncArena, counter) == 40);

// The report handshake under stress: producers put items into a one-item slot and wait until
// it is taken, consumers take them; both processes run both roles with several threads.
inline constexpr std::uint32_t kStressMaxItems = 1u << 16;

template <class Mutex, class Condition>
struct StressArenaOf {
    Mutex mutex;
    Condition ready;         // consumers wait on it for an item (notified one at a time)
    Condition taken;         // producers wait on it for the slot to empty (notified all)
    std::uint32_t slot;      // guarded by mutex: 0 empty, else the item waiting
    std::uint32_t consumed;  // guarded by mutex: items taken so far
    std::uint32_t total;     // items of the whole run, set before the helpers start
    std::uint32_t inside;    // guarded by mutex: threads inside it, which must never exceed 1
    std::uint32_t broken;    // times a thread found another inside
    std::uint32_t started;   // threads started, for the start line
    std::uint32_t seen[kStressMaxItems + 1];  // guarded by mutex: times each item was taken
};

using StressArena = StressArenaOf<SharedMutex, SharedCondition>;
using BoostStressArena = StressArenaOf<boost::interprocess::ipcdetail::spin_mutex,
                                       boost::interprocess::ipcdetail::spin_condition>;
static_assert(sizeof(StressArena) == sizeof(BoostStressArena));
static_assert(offsetof(StressArena, seen) == offsetof(BoostStressArena, seen));

// A 32-bit word of shared memory, read as another process would see it.
inline std::uint32_t wordAt(const void* object, std::size_t offset) {
    const auto* word =
        reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(object) + offset);
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

inline std::uint32_t* wordPointer(void* object, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(static_cast<char*>(object) + offset);
}

// The three words of a condition, in their order.
struct ConditionWords {
    std::uint32_t enter, command, waiters;
    bool operator==(const ConditionWords& o) const {
        return enter == o.enter && command == o.command && waiters == o.waiters;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ConditionWords& w) {
    return out << "{enter " << w.enter << ", command " << w.command << ", waiters " << w.waiters
               << '}';
}

inline ConditionWords wordsOf(const SharedCondition& condition) {
    return {wordAt(&condition, SharedSyncLayout::conditionEnter),
            wordAt(&condition, SharedSyncLayout::conditionCommand),
            wordAt(&condition, SharedSyncLayout::conditionWaiters)};
}

inline std::uint32_t wordOf(const SharedMutex& mutex) {
    return wordAt(&mutex, SharedSyncLayout::mutexWord);
}

}  // namespace kv::test
