// How soon a waiter of the shared condition sees a notification: from this side's notifier and
// from a stock Boost notifier (Boost's spin-based condition on the same bytes), after the
// condition has been quiet for a short and for a long while. The waiter waits like the relay's
// reader, in passes of 100 ms. The first sample of a case is a new waiting thread's first
// notification; a notifier that never wakes anyone is known from then on. Then the cases where
// a wake can come late: a stock Boost notifier while the waiter also waits on more conditions
// than a small memory would keep; a notification right after one that another waiter took, to a
// waiter whose previous wait timed out; and a timed wait whose deadline passes while another
// holds the entry lock for a moment.
//
//   bench_wake [SAMPLES]    default: 8 per case

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/spin/condition.hpp>
#include <boost/interprocess/sync/spin/mutex.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "segments/SharedSync.h"

namespace {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;
using Clock = std::chrono::steady_clock;

template <class Mutex, class Condition>
struct Record {
    Mutex mutex;
    Condition ready;
    std::uint32_t flag;
};
using OurRecord = Record<kv::SharedMutex, kv::SharedCondition>;
using BoostRecord = Record<bip::ipcdetail::spin_mutex, bip::ipcdetail::spin_condition>;
static_assert(sizeof(OurRecord) == sizeof(BoostRecord));

using Conditions = std::vector<std::unique_ptr<kv::SharedCondition>>;

template <class R>
void notify(R& record) {
    bip::scoped_lock<decltype(record.mutex)> lock(record.mutex);
    record.flag = 1;
    record.ready.notify_one();
}

// Milliseconds from each notification to the waiter's return, after `quiet` of silence and a
// share of a pass.
std::vector<double> measure(bool boostNotifies, std::chrono::milliseconds quiet, int samples,
                            int otherConditions = 0) {
    alignas(8) unsigned char bytes[sizeof(OurRecord)];
    std::memset(bytes, 0, sizeof bytes);
    auto& ours = *reinterpret_cast<OurRecord*>(bytes);
    auto& boost = *reinterpret_cast<BoostRecord*>(bytes);
    std::atomic<int> seen{0};
    std::atomic<Clock::rep> sentAt{0};
    std::vector<double> latencies;
    Conditions others;
    for (int c = 0; c < otherConditions; ++c) {
        others.push_back(std::make_unique<kv::SharedCondition>());
    }
    std::thread waiter([&] {
        for (int i = 0; i < samples; ++i) {
            kv::SharedLock lock(ours.mutex);
            // A short wait on each of the others first, as a thread that serves several records.
            for (auto& other : others) {
                other->timed_wait(lock, kv::utcNow() + pt::microseconds(200));
            }
            while (!ours.ready.timed_wait(
                lock, pt::microsec_clock::universal_time() + pt::milliseconds(100),
                [&] { return ours.flag != 0; })) {
            }
            const auto at = Clock::now().time_since_epoch().count();
            ours.flag = 0;
            latencies.push_back(static_cast<double>(at - sentAt.load()) / 1e6);
            seen = i + 1;
        }
    });
    for (int i = 0; i < samples; ++i) {
        // Spread over a pass, so that the notifications do not keep in step with its ends.
        std::this_thread::sleep_for(quiet + std::chrono::milliseconds((i * 37 + 50) % 100));
        sentAt = Clock::now().time_since_epoch().count();
        if (boostNotifies) {
            notify(boost);
        } else {
            notify(ours);
        }
        while (seen.load() != i + 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waiter.join();
    return latencies;
}

double millisecondsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A notification to a waiter whose previous wait timed out a while ago, made right after this
// thread's previous notification, which another waiter took.
std::vector<double> afterATakenNotification(int samples) {
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        OurRecord record{};
        std::atomic<bool> go{false};
        std::atomic<bool> took{false};
        Clock::time_point sent;
        double latency = 0;
        std::thread other([&] {
            kv::SharedLock lock(record.mutex);
            record.ready.wait(lock, [&] { return record.flag == 1; });
            took = true;
        });
        std::thread waiter([&] {
            kv::SharedLock lock(record.mutex);
            record.ready.timed_wait(lock, kv::utcNow() + pt::milliseconds(1500));
            lock.unlock();
            while (!go) std::this_thread::yield();
            lock.lock();
            record.ready.wait(lock, [&] { return record.flag == 2; });
            latency = millisecondsSince(sent);
        });
        const auto waiters = [&] {
            return __atomic_load_n(reinterpret_cast<std::uint32_t*>(&record.ready) + 2,
                                   __ATOMIC_SEQ_CST);
        };
        while (waiters() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (waiters() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            kv::SharedLock lock(record.mutex);
            record.flag = 1;
            record.ready.notify_one();
        }
        while (!took) std::this_thread::yield();
        go = true;
        while (waiters() != 1) std::this_thread::yield();
        {
            kv::SharedLock lock(record.mutex);
            record.flag = 2;
            sent = Clock::now();
            record.ready.notify_one();
        }
        other.join();
        waiter.join();
        latencies.push_back(latency);
    }
    return latencies;
}

// How late a timed wait returns after its deadline, when another side held the entry lock
// across the deadline and let it go 1 ms after it without a command (another waiter leaving).
std::vector<double> pastTheDeadline(int samples, bool afterQuiet) {
    std::vector<double> lateness;
    while (static_cast<int>(lateness.size()) < samples) {
        OurRecord record{};
        auto* enter = reinterpret_cast<std::uint32_t*>(&record.ready);
        std::atomic<bool> registered{false};
        std::atomic<bool> freed{false};
        Clock::time_point deadline;
        Clock::time_point released;
        double late = -1;
        std::thread waiter([&] {
            kv::SharedLock lock(record.mutex);
            if (afterQuiet) record.ready.timed_wait(lock, kv::utcNow() + pt::milliseconds(1500));
            deadline = Clock::now() + std::chrono::milliseconds(20);
            registered = true;
            record.ready.timed_wait(lock, kv::utcNow() + pt::milliseconds(20));
            if (freed) late = millisecondsSince(released);
        });
        while (!registered) std::this_thread::yield();
        std::this_thread::sleep_until(deadline - std::chrono::milliseconds(2));
        std::uint32_t expected = 0;
        while (!__atomic_compare_exchange_n(enter, &expected, 1u, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
            expected = 0;
        }
        std::this_thread::sleep_until(deadline + std::chrono::milliseconds(1));
        released = Clock::now();
        freed = true;
        __atomic_store_n(enter, 0u, __ATOMIC_SEQ_CST);
        waiter.join();
        // A waiter that left before the entry lock was taken did not meet the case.
        if (late >= 0) lateness.push_back(late);
    }
    return lateness;
}

void print(const char* what, std::vector<double> l) {
    const double first = l.front();
    std::sort(l.begin(), l.end());
    std::printf("  %-52s %7.3f / %7.3f / %7.3f\n", what, first, l[l.size() / 2], l.back());
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    try {
        const int samples = argc > 1 ? std::stoi(argv[1]) : 8;
        std::printf("notification to waiter, %d samples per case (first / median / max ms)\n",
                    samples);
        for (const auto quiet : {std::chrono::milliseconds(200), std::chrono::milliseconds(2000)}) {
            for (const bool boostNotifies : {false, true}) {
                std::vector<double> l = measure(boostNotifies, quiet, samples);
                const double first = l.front();
                std::sort(l.begin(), l.end());
                std::printf("  %-22s after %4lld ms quiet: %7.3f / %7.3f / %7.3f\n",
                            boostNotifies ? "stock Boost notifier" : "this side's notifier",
                            static_cast<long long>(quiet.count()), first, l[l.size() / 2],
                            l.back());
            }
        }
        std::printf("cases of a late wake (first / median / max ms)\n");
        print("stock Boost notifier, 2000 ms quiet, 5 more conditions",
              measure(true, std::chrono::milliseconds(2000), samples, 5));
        print("right after a taken notification, waiter quiet 1.5 s",
              afterATakenNotification(samples));
        print("past the deadline, entry lock freed 1 ms after it", pastTheDeadline(samples, false));
        print("... the same after 1.5 s quiet", pastTheDeadline(samples, true));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_wake: " << e.what() << std::endl;
        return 1;
    }
}
