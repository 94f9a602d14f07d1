// How soon a waiter of the shared condition sees a notification: from this side's notifier and
// from a stock Boost notifier (Boost's spin-based condition on the same bytes), after the
// condition has been quiet for a short and for a long while. The waiter waits like the relay's
// reader, in passes of 100 ms. The first sample of a case is a new waiting thread's first
// notification; a notifier that never wakes anyone is known from then on.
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

template <class R>
void notify(R& record) {
    bip::scoped_lock<decltype(record.mutex)> lock(record.mutex);
    record.flag = 1;
    record.ready.notify_one();
}

// Milliseconds from each notification to the waiter's return, after `quiet` of silence and a
// share of a pass.
std::vector<double> measure(bool boostNotifies, std::chrono::milliseconds quiet, int samples) {
    alignas(8) unsigned char bytes[sizeof(OurRecord)];
    std::memset(bytes, 0, sizeof bytes);
    auto& ours = *reinterpret_cast<OurRecord*>(bytes);
    auto& boost = *reinterpret_cast<BoostRecord*>(bytes);
    std::atomic<int> seen{0};
    std::atomic<Clock::rep> sentAt{0};
    std::vector<double> latencies;
    std::thread waiter([&] {
        for (int i = 0; i < samples; ++i) {
            kv::SharedLock lock(ours.mutex);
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
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_wake: " << e.what() << std::endl;
        return 1;
    }
}
