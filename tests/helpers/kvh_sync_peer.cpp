// The other process for the tests of the process-shared mutex and condition: it opens the
// test's segment (a SyncArena at offset 0) and plays one side with stock Boost's spin-based
// mutex and condition, or with this project's, on the same bytes.
//
//   kvh_sync_peer boost|ours SEGMENT count THREADS TIMES
//       THREADS threads each add 1 to the counter TIMES times under the mutex, with a widened
//       gap between the read and the write, so that a failed exclusion loses counts. Each
//       thread adds 1 to `turn` when it is ready and starts once `release` is set.
//   kvh_sync_peer boost|ours SEGMENT handshake MOVES PASS_US
//       Makes every odd move of MOVES: waits on `first` until the turn count is odd, counts a
//       move, notifies `second`. PASS_US 0 waits without a limit, else in passes of that many
//       microseconds.
//   kvh_sync_peer boost|ours SEGMENT wait THREADS
//       THREADS threads wait on `first` until `release` is set, then each adds 1 to the counter.
//   kvh_sync_peer boost|ours SEGMENT notify-all WAITERS
//       Once WAITERS threads wait on `first`, sets `release` and notifies all.
//   kvh_sync_peer boost|ours STRESS_SEGMENT stress SIDE PRODUCERS CONSUMERS ITEMS
//       The report handshake on a StressArena: PRODUCERS threads each put ITEMS items (numbered
//       apart by SIDE, 0 or 1) into the slot, notify `ready` and wait on `taken` until the item
//       is taken; CONSUMERS threads take items, count each in `seen` and notify all of `taken`,
//       until `total` items are taken. Every thread counts itself inside the mutex, so that a
//       broken exclusion is counted; all start once `started` counts every thread of both sides.
//
// Exit code 0 when done, 1 on a failure (with a line on standard error), 2 for bad arguments.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SyncArena.h"

namespace {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;

// The fields guarded by the mutex are read and written apart, as plain accesses would be, but
// through atomic loads and stores: stock Boost's locking is inline assembly that a thread
// sanitizer cannot see, so plain accesses here would read as races to it. A failed exclusion
// still loses counts.
template <class T>
T get(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <class T>
void put(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

template <class Arena>
void count(Arena& arena, int threads, long times) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&arena, times] {
            __atomic_fetch_add(&arena.turn, 1u, __ATOMIC_SEQ_CST);
            while (__atomic_load_n(&arena.release, __ATOMIC_SEQ_CST) == 0) {
                std::this_thread::yield();
            }
            for (long i = 0; i < times; ++i) {
                bip::scoped_lock<decltype(arena.mutex)> lock(arena.mutex);
                const std::uint64_t seen = get(arena.counter);
                volatile int gap = 0;
                while (gap < 50) gap = gap + 1;
                put(arena.counter, seen + 1);
            }
        });
    }
    for (auto& w : workers) w.join();
}

template <class Arena>
void handshake(Arena& arena, std::uint32_t moves, long passMicros) {
    bip::scoped_lock<decltype(arena.mutex)> lock(arena.mutex);
    for (;;) {
        while (get(arena.turn) % 2 == 0 && get(arena.turn) < moves) {
            if (passMicros == 0) {
                arena.first.wait(lock);
            } else {
                arena.first.timed_wait(
                    lock, pt::microsec_clock::universal_time() + pt::microseconds(passMicros));
            }
        }
        if (get(arena.turn) >= moves) return;
        put(arena.turn, get(arena.turn) + 1);
        arena.second.notify_one();
    }
}

template <class Arena>
void wait(Arena& arena, int threads) {
    std::vector<std::thread> waiters;
    for (int t = 0; t < threads; ++t) {
        waiters.emplace_back([&arena] {
            bip::scoped_lock<decltype(arena.mutex)> lock(arena.mutex);
            while (get(arena.release) == 0) arena.first.wait(lock);
            put(arena.counter, get(arena.counter) + 1);
        });
    }
    for (auto& w : waiters) w.join();
}

template <class Arena>
void notifyAll(Arena& arena, std::uint32_t waiters) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kv::test::wordAt(&arena.first, kv::SharedSyncLayout::conditionWaiters) != waiters) {
        if (std::chrono::steady_clock::now() > limit) {
            throw std::runtime_error("the waiters never all waited");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bip::scoped_lock<decltype(arena.mutex)> lock(arena.mutex);
    put(arena.release, 1u);
    arena.first.notify_all();
}

template <class Arena>
class Inside {
  public:
    explicit Inside(Arena& a) : arena(a) { enter(); }
    ~Inside() { leave(); }
    void enter() {
        if (__atomic_fetch_add(&arena.inside, 1u, __ATOMIC_SEQ_CST) != 0) {
            __atomic_fetch_add(&arena.broken, 1u, __ATOMIC_SEQ_CST);
        }
    }
    void leave() { __atomic_fetch_sub(&arena.inside, 1u, __ATOMIC_SEQ_CST); }

  private:
    Arena& arena;
};

template <class Arena, class Condition, class Lock>
void waitInside(Inside<Arena>& inside, Condition& condition, Lock& lock) {
    inside.leave();
    condition.wait(lock);
    inside.enter();
}

void awaitAll(const std::uint32_t& started, std::uint32_t all) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < all) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("no start");
        std::this_thread::yield();
    }
}

template <class Arena>
void stress(Arena& arena, unsigned side, int producers, int consumers, std::uint32_t items) {
    using Lock = bip::scoped_lock<decltype(arena.mutex)>;
    const auto all = static_cast<std::uint32_t>(2 * (producers + consumers));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        const std::uint32_t first =
            (side * static_cast<unsigned>(producers) + static_cast<unsigned>(p)) * items + 1;
        threads.emplace_back([&arena, first, items, all] {
            __atomic_fetch_add(&arena.started, 1u, __ATOMIC_SEQ_CST);
            awaitAll(arena.started, all);
            for (std::uint32_t id = first; id < first + items; ++id) {
                Lock lock(arena.mutex);
                Inside<Arena> inside(arena);
                while (get(arena.slot) != 0) waitInside(inside, arena.taken, lock);
                put(arena.slot, id);
                arena.ready.notify_one();
                while (get(arena.slot) == id) waitInside(inside, arena.taken, lock);
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&arena, all] {
            __atomic_fetch_add(&arena.started, 1u, __ATOMIC_SEQ_CST);
            awaitAll(arena.started, all);
            for (;;) {
                Lock lock(arena.mutex);
                Inside<Arena> inside(arena);
                while (get(arena.slot) == 0 && get(arena.consumed) < get(arena.total)) {
                    waitInside(inside, arena.ready, lock);
                }
                const std::uint32_t id = get(arena.slot);
                if (id == 0) return;
                if (id > kv::test::kStressMaxItems) throw std::runtime_error("bad item");
                const std::uint32_t seen = get(arena.seen[id]);
                volatile int gap = 0;
                while (gap < 20) gap = gap + 1;
                put(arena.seen[id], seen + 1);
                put(arena.slot, 0u);
                put(arena.consumed, get(arena.consumed) + 1);
                arena.taken.notify_all();
                // The last item ends the other consumers' waits.
                if (get(arena.consumed) == get(arena.total)) arena.ready.notify_all();
            }
        });
    }
    for (auto& t : threads) t.join();
}

template <class Arena>
int playStress(void* base, char** args) {
    stress(*static_cast<Arena*>(base), static_cast<unsigned>(std::stoul(args[0])),
           std::stoi(args[1]), std::stoi(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])));
    return 0;
}

template <class Arena>
int play(void* base, const std::string& role, const std::string& a, const std::string& b) {
    Arena& arena = *static_cast<Arena*>(base);
    if (role == "count") {
        count(arena, std::stoi(a), std::stol(b));
    } else if (role == "handshake") {
        handshake(arena, static_cast<std::uint32_t>(std::stoul(a)), std::stol(b));
    } else if (role == "wait") {
        wait(arena, std::stoi(a));
    } else if (role == "notify-all") {
        notifyAll(arena, static_cast<std::uint32_t>(std::stoul(a)));
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string impl = argv[1];
    const std::string role = argv[3];
    const std::string a = argv[4];
    const std::string b = argc > 5 ? argv[5] : "0";
    try {
        bip::shared_memory_object segment(bip::open_only, argv[2], bip::read_write);
        if (role == "stress") {
            if (argc != 8) return 2;
            bip::mapped_region mapping(segment, bip::read_write, 0, sizeof(kv::test::StressArena));
            if (impl == "boost") {
                return playStress<kv::test::BoostStressArena>(mapping.get_address(), argv + 4);
            }
            if (impl == "ours") {
                return playStress<kv::test::StressArena>(mapping.get_address(), argv + 4);
            }
            return 2;
        }
        bip::mapped_region mapping(segment, bip::read_write, 0, sizeof(kv::test::SyncArena));
        if (impl == "boost")
            return play<kv::test::BoostSyncArena>(mapping.get_address(), role, a, b);
        if (impl == "ours") return play<kv::test::SyncArena>(mapping.get_address(), role, a, b);
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kvh_sync_peer: " << e.what() << std::endl;
        return 1;
    }
}
