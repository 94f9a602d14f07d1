// A peer that leaves its records' words in states the handshakes never reach (a lock word of
// garbage, a command nobody posts or takes, a stale waiter count, a lock held by a peer that is
// gone): the runner waits as long as the peer leaves it so, but a stop request still ends it by
// its signal, and readerClosed is set exactly when the output record's mutex can be had. The same
// for KvPeer when a third process spoils the words of its run: a stop request still ends it,
// with its run reaped, its segments removed and its reports written.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "segments/SegmentName.h"
#include "support/KvPeerSupport.h"
#include "support/Platform.h"
#include "support/SyncArena.h"
#include "support/TestSupport.h"
#include "support/posix/Processes.h"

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

// How far the task's report gets before KvPeer is stuck: the runner cannot post it (the task has
// merely ended), the runner has posted it, or KvPeer has taken it and goes on to put its line.
enum class ReportGets { taskEnded, posted, taken };

// A word of a run's record, spoilt by a process outside the protocol while KvPeer runs it.
struct SpoiltWord {
    const char* name;
    const char* segmentSuffix;
    std::size_t offset;  // in the record
    std::uint32_t value;
    ReportGets report;
};

void PrintTo(const SpoiltWord& w, std::ostream* out) { *out << w.name; }

// The exit code of the task at the gate: in the control record once the runner has reported it.
constexpr std::int32_t kTaskExit = 3;

constexpr std::uint32_t kGarbage = 0xDEADBEEF;

// Each keeps KvPeer in a wait that has no time limit of its own once the task's report comes:
// the relock after its wait for the report, the notification that it took the report, the
// notification of a block of its lines, or the lock of the text it puts.
const SpoiltWord kSpoiltWords[] = {
    {"ControlLockWordOfGarbage", kControlSegmentSuffix,
     offsetof(ControlRecord, mutex) + Layout::mutexWord, kGarbage, ReportGets::taskEnded},
    {"ControlLockHeldForEver", kControlSegmentSuffix,
     offsetof(ControlRecord, mutex) + Layout::mutexWord, 1, ReportGets::taskEnded},
    {"TakenEntryLockOfGarbage", kControlSegmentSuffix,
     offsetof(ControlRecord, recordTaken) + Layout::conditionEnter, kGarbage, ReportGets::posted},
    {"TakenCommandOfGarbage", kControlSegmentSuffix,
     offsetof(ControlRecord, recordTaken) + Layout::conditionCommand, 9, ReportGets::posted},
    {"OutputLockWordOfGarbage", kOutputSegmentSuffix,
     offsetof(OutputRecord, mutex) + Layout::mutexWord, kGarbage, ReportGets::taken},
    {"BlockReadyEntryLockOfGarbage", kOutputSegmentSuffix,
     offsetof(OutputRecord, blockReady) + Layout::conditionEnter, kGarbage, ReportGets::taken},
    {"BlockReadyCommandOfGarbage", kOutputSegmentSuffix,
     offsetof(OutputRecord, blockReady) + Layout::conditionCommand, 7, ReportGets::taken},
};

// How the user asks KvPeer to stop: the signals, in this order, and the signal it ends by.
struct StopAsked {
    const char* name;
    std::vector<int> signals;
    int endsBy;
};

const StopAsked kStopsAsked[] = {
    {"SIGTERM", {SIGTERM}, SIGTERM},
    {"CtrlCTwice", {SIGINT, SIGINT}, SIGINT},
};

void PrintTo(const StopAsked& s, std::ostream* out) { *out << s.name; }

// Writes `value` into the word at `offset` of the segment `name`, as another process would.
void spoil(const std::string& name, std::size_t offset, std::uint32_t value) {
    namespace bip = boost::interprocess;
    bip::shared_memory_object segment(bip::open_only, name.c_str(), bip::read_write);
    bip::mapped_region mapping(segment, bip::read_write);
    put(mapping.get_address(), offset, value);
}

class KvPeerHostileWords : public ::testing::TestWithParam<std::tuple<SpoiltWord, StopAsked>> {};

TEST_P(KvPeerHostileWords, AStopRequestEndsKvPeerWithItsRunReapedAndItsReportsWritten) {
    const SpoiltWord& word = std::get<0>(GetParam());
    const StopAsked& stop = std::get<1>(GetParam());
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"t", "--pid=task.pid --waitfile=gate --exit=3", "At the gate"},
                              {"u", "--waitfile=never --exit=0", "Never ends by itself"}}));
    const std::string instance = uniqueInstanceName("kvpeer-hostile");
    platform::LaunchOptions options;
    options.startDir = dir.path();
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::file(dir / "kvpeer.out");
    options.err = platform::StreamTarget::file(dir / "kvpeer.err");
    options.ownProcessGroup = true;
    platform::ChildProcess peer(
        programPath("KvPeer"),
        {"--instance", instance, "--grace", "1", "--json", "r.json", "KvProfile.xml"}, options);
    KilledAtEnd leftovers;
    leftovers.add(static_cast<pid_t>(peer.id()));
    const pid_t taskPid = leftovers.add(pidFrom(dir / "task.pid"));
    ASSERT_GT(taskPid, 0);
    const auto runnerPid = static_cast<pid_t>(parentOf(taskPid));
    ASSERT_GT(runnerPid, 1);

    spoil(segmentName(instance, word.segmentSuffix), word.offset, word.value);
    // The task's report is what takes KvPeer into the spoilt handshake.
    namespace bip = boost::interprocess;
    bip::shared_memory_object control(
        bip::open_only, segmentName(instance, kControlSegmentSuffix).c_str(), bip::read_only);
    bip::mapped_region controlMapping(control, bip::read_only);
    const auto* record = static_cast<const ControlRecord*>(controlMapping.get_address());
    writeFile(dir / "gate", "");
    ASSERT_TRUE(waitFor([&] { return processGone(taskPid); }));
    if (word.report != ReportGets::taskEnded) {
        ASSERT_TRUE(waitFor(
            [&] { return __atomic_load_n(&record->exitCode, __ATOMIC_SEQ_CST) == kTaskExit; }));
    }
    if (word.report == ReportGets::taken) {
        ASSERT_TRUE(waitFor([&] {
            return __atomic_load_n(&record->taskId[0], __ATOMIC_SEQ_CST) == 0;
        })) << "KvPeer did not take the report";
    }
    for (const int signal : stop.signals)
        ASSERT_EQ(::kill(static_cast<pid_t>(peer.id()), signal), 0);

    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !peer.running(ec);
    })) << "KvPeer did not end on the request";
    EXPECT_EQ(peer.exitStatus(), -stop.endsBy) << readFile(dir / "kvpeer.err");
    EXPECT_TRUE(processGone(runnerPid)) << "runner " << runnerPid;
    EXPECT_FALSE(anySegmentExists(instance));
    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    ASSERT_FALSE(json.empty());
    EXPECT_TRUE(contains(json.back(), "\"record\":\"summary\"")) << json.back();
    EXPECT_TRUE(contains(json.back(), "\"end\":\"interrupted\"")) << json.back();
}

INSTANTIATE_TEST_SUITE_P(States, KvPeerHostileWords,
                         ::testing::Combine(::testing::ValuesIn(kSpoiltWords),
                                            ::testing::ValuesIn(kStopsAsked)),
                         [](const auto& c) {
                             return std::string(std::get<0>(c.param).name) + "_" +
                                    std::get<1>(c.param).name;
                         });

}  // namespace
}  // namespace kv::test
