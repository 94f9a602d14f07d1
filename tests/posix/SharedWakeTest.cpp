// This side's notifications reach this side's sleeping waiters: a waiter caught asleep on the
// command word (the kernel says so) must have its sleep cut short by the notification's wake,
// whatever else the notifying thread does meanwhile: wait or notify again under the same hold,
// hold an unrelated mutex, or be a forked child of a thread that held one.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "segments/SharedSync.h"
#include "segments/WaitPolicy.h"
#include "support/SyncArena.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

namespace pt = boost::posix_time;

struct Record {
    SharedMutex mutex;
    SharedCondition ready;
    SharedMutex unrelated;
    std::uint32_t flag;
    std::uint32_t go;  // for a forked notifier
};

// Shared with a forked child: anonymous shared memory, zero-filled.
class SharedRecord {
  public:
    SharedRecord() {
        void* p = ::mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        record = new (p) Record{};
    }
    ~SharedRecord() { ::munmap(record, sizeof(Record)); }
    SharedRecord(const SharedRecord&) = delete;
    SharedRecord& operator=(const SharedRecord&) = delete;
    Record& operator*() { return *record; }
    Record* operator->() { return record; }

  private:
    Record* record;
};

// Whether thread `tid` of this process sleeps in a futex wait on `word`.
bool asleepOn(long tid, const void* word) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    if (!(in >> number >> address) || number != SYS_futex) return false;
    std::uintptr_t value = 0;
    std::istringstream(address) >> std::hex >> value;
    return value == reinterpret_cast<std::uintptr_t>(word);
}

// A waiter of `ready` that first waits out a quiet spell, so that it then sleeps in long steps
// at once, and reports whether a wake cut one of its sleeps short.
class Sleeper {
  public:
    explicit Sleeper(Record& r) : record(r), thread([this] { run(); }) {}
    ~Sleeper() {
        if (thread.joinable()) thread.join();
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Waits until the waiter sleeps on the command word; false if it never did.
    bool asleep() {
        return waitFor([this] {
            return waiting &&
                   asleepOn(tid, wordPointer(&record.ready, SharedSyncLayout::conditionCommand));
        });
    }
    // Joins the waiter; whether a wake cut its sleep short.
    bool woken() {
        thread.join();
        return cutByWake;
    }
    bool done() const { return finished; }

  private:
    void run() {
        tid = static_cast<long>(::syscall(SYS_gettid));
        SharedLock lock(record.mutex);
        record.ready.timed_wait(lock, utcNow() + pt::milliseconds(1200));
        const unsigned long before = sync::sleepsCutByWake();
        waiting = true;
        record.ready.wait(lock, [this] { return record.flag != 0; });
        cutByWake = sync::sleepsCutByWake() > before;
        finished = true;
    }

    Record& record;
    std::atomic<long> tid{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> finished{false};
    bool cutByWake = false;
    std::thread thread;
};

struct WakeCase {
    const char* name;
    // Notifies `ready` for the sleeper, whose mutex is free.
    std::function<void(Record&, Sleeper&)> notify;
};

void PrintTo(const WakeCase& c, std::ostream* out) { *out << c.name; }

class SharedWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(SharedWake, ReachesASleepingWaiter) {
    // The sleeper can end a sleep on its own between the kernel's word and the notification,
    // and then needs no wake; a lost wake fails every attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        SharedRecord record;
        Sleeper sleeper(*record);
        ASSERT_TRUE(sleeper.asleep());
        GetParam().notify(*record, sleeper);
        if (sleeper.woken()) return;
    }
    FAIL() << "the notification never cut the waiter's sleep short";
}

const WakeCase kWakeCases[] = {
    {"ThenWaitsUnderTheSameHold",
     [](Record& r, Sleeper&) {
         SharedLock lock(r.mutex);
         r.flag = 1;
         r.ready.notify_one();
         // Turn-taking: this wait needs the entry lock that the notification keeps until taken.
         r.ready.timed_wait(lock, utcNow() + pt::milliseconds(300));
     }},
    {"ThenNotifiesAgainUnderTheSameHold",
     [](Record& r, Sleeper&) {
         SharedLock lock(r.mutex);
         r.flag = 1;
         r.ready.notify_one();
         r.ready.notify_one();
     }},
    {"UnderAnUnrelatedMutex",
     [](Record& r, Sleeper& sleeper) {
         {
             SharedLock lock(r.mutex);
             r.flag = 1;
         }
         SharedLock other(r.unrelated);
         r.ready.notify_one();
         // Held until the waiter is through: it never needed this mutex.
         waitFor([&] { return sleeper.done(); });
     }},
    {"FromAForkedChildOfAThreadThatHeldAMutex",
     [](Record& r, Sleeper&) {
         pid_t child = 0;
         {
             SharedLock lock(r.unrelated);
             child = ::fork();
             if (child == 0) {
                 while (__atomic_load_n(&r.go, __ATOMIC_SEQ_CST) == 0) sched_yield();
                 r.ready.notify_one();
                 ::_exit(0);
             }
         }
         ASSERT_GT(child, 0);
         {
             SharedLock lock(r.mutex);
             r.flag = 1;
         }
         __atomic_store_n(&r.go, 1u, __ATOMIC_SEQ_CST);
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
     }},
};

INSTANTIATE_TEST_SUITE_P(Notifiers, SharedWake, ::testing::ValuesIn(kWakeCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kv::test
