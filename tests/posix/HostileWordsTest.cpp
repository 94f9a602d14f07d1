// A peer that leaves its records' words in states the handshakes never reach (a lock word of
// garbage, a command nobody posts or takes, a stale waiter count, a lock held by a peer that is
// gone): the runner waits as long as the peer leaves it so, but a stop request still ends it by
// its signal, and readerClosed is set exactly when the output record's mutex can be had.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "support/KvPeerSupport.h"
#include "support/SyncArena.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using Layout = SharedSyncLayout;

void put(void* object, std::size_t offset, std::uint32_t value) {
    __atomic_store_n(wordPointer(object, offset), value, __ATOMIC_SEQ_CST);
}

struct HostileCase {
    const char* name;
    // Where the runner gets stuck: the report of a task (the control record), or the wait for
    // the peer's last block after the run (the output record).
    bool duringReport;
    std::function<void(ControlRecord&, OutputRecord&)> spoil;
    std::uint8_t readerClosed;  // what the runner leaves in it
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileWords : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileWords, TheRunnerWaitsUntilAStopRequestEndsItByItsSignal) {
    const HostileCase& c = GetParam();
    TempDir dir;
    const fs::path runnerPath = dir.path() / programPath("KvTaskRunner").filename();
    fs::copy_file(programPath("KvTaskRunner"), runnerPath);
    fs::copy_file(programPath("kvh_recording_wait"), dir / "KvTestWait.exe");
    std::vector<ProfileTaskEntry> tasks;
    if (c.duringReport) tasks.push_back({"t", "--pid=task.pid --exit=0", "A task"});
    writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
    fs::create_directory(dir / "out");
    const std::string instance = uniqueInstanceName("hostile");
    peer::PeerSegments peer(instance);
    c.spoil(peer.control(), peer.output());

    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(dir / "runner.out");
    platform::ChildProcess runner(runnerPath, {"KvProfile.xml", instance}, options);
    // The runner is in the wait once it has reaped the task (it reports right after), or once
    // the wait tool has run (it then waits for the last block).
    if (c.duringReport) {
        ASSERT_TRUE(waitFor([&] {
            if (!fs::exists(dir / "task.pid") || readFile(dir / "task.pid").empty()) return false;
            const auto pid = static_cast<pid_t>(std::stol(readFile(dir / "task.pid")));
            return ::kill(pid, 0) != 0 && errno == ESRCH;
        }));
    } else {
        ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "wait-record.txt"); }));
    }
    std::error_code ec;
    ASSERT_TRUE(runner.running(ec)) << "the runner did not wait";

    ASSERT_EQ(::kill(static_cast<pid_t>(runner.id()), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] {
        std::error_code e;
        return !runner.running(e);
    })) << "a stop request did not end the runner";
    EXPECT_EQ(runner.exitStatus(), -SIGTERM);
    EXPECT_EQ(readFile(dir / "runner.out"), "") << "a stop is no failure";
    // Read without the mutex, which the case may have spoilt.
    EXPECT_EQ(__atomic_load_n(&peer.output().readerClosed, __ATOMIC_SEQ_CST), c.readerClosed);
}

const HostileCase kHostileCases[] = {
    {"ControlLockWordOfGarbage", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.mutex, Layout::mutexWord, 0xDEADBEEF); }, 1},
    {"ControlLockHeldByAPeerThatIsGone", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.mutex, Layout::mutexWord, 1); }, 1},
    {"ReadyEntryLockHeld", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.recordReady, Layout::conditionEnter, 1); }, 1},
    {"ReadyCommandSevenWithAWaiter", true,
     [](ControlRecord& r, OutputRecord&) {
         put(&r.recordReady, Layout::conditionCommand, 7);
         put(&r.recordReady, Layout::conditionWaiters, 1);
     },
     1},
    {"ReadyCommandNobodyTakes", true,
     [](ControlRecord& r, OutputRecord&) {
         put(&r.recordReady, Layout::conditionCommand, Layout::notifyOne);
         put(&r.recordReady, Layout::conditionWaiters, 1);
     },
     1},
    {"ReadyStaleWaiterCount", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.recordReady, Layout::conditionWaiters, 1); }, 1},
    {"TakenCommandNine", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.recordTaken, Layout::conditionCommand, 9); }, 1},
    {"TakenEntryLockHeld", true,
     [](ControlRecord& r, OutputRecord&) { put(&r.recordTaken, Layout::conditionEnter, 1); }, 1},
    {"OutputLockWordOfGarbage", false,
     [](ControlRecord&, OutputRecord& r) { put(&r.mutex, Layout::mutexWord, 0xDEADBEEF); }, 0},
    {"OutputLockHeldByAPeerThatIsGone", false,
     [](ControlRecord&, OutputRecord& r) { put(&r.mutex, Layout::mutexWord, 1); }, 0},
    {"BlockReadyCommandSeven", false,
     [](ControlRecord&, OutputRecord& r) { put(&r.blockReady, Layout::conditionCommand, 7); }, 1},
    {"BlockReadyEntryLockHeld", false,
     [](ControlRecord&, OutputRecord& r) { put(&r.blockReady, Layout::conditionEnter, 1); }, 1},
    // The reader takes the block and then cannot notify, with the record's mutex held.
    {"BlockTakenEntryLockHeldWithABlockWaiting", false,
     [](ControlRecord&, OutputRecord& r) {
         put(&r.blockTaken, Layout::conditionEnter, 1);
         std::memcpy(r.data, "hello", 5);
         r.length = 5;
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(States, HostileWords, ::testing::ValuesIn(kHostileCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kv::test
