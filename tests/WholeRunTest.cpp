// KvTaskRunner as a whole with a peer, the peer being this test process: the relay's text on
// the runner's standard output, a relay failure's exit code, and one run with task reports,
// relayed text and the exit code together.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "segments/SharedSync.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using peer::PeerSegments;
using peer::PutResult;
using peer::Report;

// Runs the real KvTaskRunner as a child process while this process plays the peer through
// PeerSegments. A test creates the segments first, starts the runner with their instance name,
// puts text blocks until one is marked as the last, and then collects the runner's output and exit
// code with finish(). This limit bounds each blocking peer call, so that a runner that died makes
// a test fail instead of hang.
constexpr std::chrono::seconds kLimit(60);

// A block no peer library would put: any `length`.
void putRaw(PeerSegments& peer, char fill, std::uint64_t length) {
    OutputRecord& record = peer.output();
    // Data, length and notification belong under one lock, so the reader cannot see a new length
    // with old data.
    SharedLock lock(record.mutex);
    std::fill(std::begin(record.data), std::end(record.data), fill);
    // The length is stored as given and has no tie to the bytes filled above, which lets a test
    // announce more than the block holds.
    setSlotLength(record, length);
    record.blockReady.notify_one();
}

// KvTaskRunner relaying to its standard output, the peer being this test process.
class RunnerRelay : public ::testing::Test {
  protected:
    // The profile has no tools and no tasks, which leaves the relay as the only work. The unique
    // instance name keeps the segments apart from those of other runs.
    RunnerRelay() : peer(uniqueInstanceName("runner-relay")) {
        writeFile(dir / "KvProfile.xml",
                  "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
                  "<Project WorkingDir=\".\"/></BuildSet>");
    }

    std::unique_ptr<StartedProgram> startRunner() {
        return std::make_unique<StartedProgram>(
            programPath("KvTaskRunner"),
            std::vector<std::string>{"KvProfile.xml", peer.instanceName()}, dir.path());
    }

    // Members are destroyed in reverse order, so the segments go before the directory.
    TempDir dir;
    PeerSegments peer;
};

TEST_F(RunnerRelay, PrintsThePeersTextExactlyAndEndsOnItsLastBlock) {
    auto runner = startRunner();
    const std::string first = allBytes(4000, 5);
    // Zero bytes, and line ends of both kinds: no translation on any platform.
    const std::string second = std::string("\0zero bytes\0\r\nCR LF\nLF\r", 23);
    // The length 23 is passed explicitly for the second text because a string built from the
    // literal alone would stop at its leading zero byte and be empty.
    ASSERT_EQ(peer.putText(first, false, kLimit), PutResult::delivered);
    ASSERT_EQ(peer.putText(second, false, kLimit), PutResult::delivered);
    ASSERT_EQ(peer.putText("end", true, kLimit), PutResult::delivered);
    const ProcessResult r = runner->finish();
    EXPECT_EQ(r.exitCode, 0);
    // Compared in raw form, since a changed line end is exactly what this test looks for.
    EXPECT_EQ(r.rawOut, first + second + "end");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readerClosedByte(peer), 1);
}

TEST_F(RunnerRelay, OversizedLengthEndsWithAnOutputError) {
    auto runner = startRunner();
    ASSERT_EQ(peer.putText("relayed first|", false, kLimit), PutResult::delivered);
    // putRaw overwrites the slot without asking whether it was read, so the first text must have
    // come out before it is called.
    ASSERT_TRUE(waitFor([&] { return runner->outputSoFar() == "relayed first|"; }));
    putRaw(peer, 'x', 4096);
    const ProcessResult r = runner->finish();
    EXPECT_EQ(r.exitCode, failureExit(Stage::OutputRelay));
    // The failure text follows the relayed text on the same stream, and none of the x bytes are
    // printed.
    EXPECT_EQ(r.out, "relayed first|" + failurePrefix(Stage::OutputRelay) +
                         "Invalid output block length: 4096\n");
    EXPECT_EQ(readerClosedByte(peer), 1);
}

TEST(WholeRun, ReportsEveryTaskRelaysTheTextAndReturnsTheFailedCount) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "KvProfile.xml",
              "<BuildSet><Environments><Environment><Tools>"
              "<Tool Name=\"exit\" Path=\"" +
                  programPath("kvh_task").string() +
                  "\"/>"
                  "</Tools></Environment></Environments>"
                  "<Project WorkingDir=\".\" OutputDir=\"out\" StdoutFilenameSuffix=\".txt\">"
                  "<Task Tool=\"exit\" Params=\"--exit=0\" Caption=\"passes\" Id=\"pass\"/>"
                  "<Task Tool=\"exit\" Params=\"--exit=1\" Caption=\"fails\" Id=\"fail\"/>"
                  "</Project></BuildSet>");

    PeerSegments peer(uniqueInstanceName("whole-run"));
    StartedProgram runner(programPath("KvTaskRunner"), {"KvProfile.xml", peer.instanceName()},
                          dir.path());

    // Reports and text travel at the same time, as a real peer sees them.
    auto reports = std::async(std::launch::async, [&peer] {
        std::vector<Report> taken;
        while (taken.size() < 2) {
            std::optional<Report> report = peer.takeReport(kLimit);
            // No report within the limit ends the loop, so get() returns and the size check below
            // reports the shortage.
            if (!report) break;
            taken.push_back(*report);
        }
        return taken;
    });
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + " of the peer's log\n";
    // The text has to need more than one block, or the order of the blocks would not be tested.
    ASSERT_GT(text.size(), 4000u * 2) << "several blocks";
    EXPECT_EQ(peer.putText(text, false, kLimit), PutResult::delivered);
    EXPECT_EQ(peer.putText("last line\n", true, kLimit), PutResult::delivered);

    std::vector<Report> taken = reports.get();
    const ProcessResult r = runner.finish();

    ASSERT_EQ(taken.size(), 2u);
    // Checked before sorting, while the reports are still in order of arrival: only the one that
    // came last may carry the flag.
    EXPECT_FALSE(taken[0].lastTask);
    EXPECT_TRUE(taken[1].lastTask);
    // The two tasks may finish in either order, so sorting by id makes the checks below
    // independent of it.
    std::sort(taken.begin(), taken.end(),
              [](const Report& a, const Report& b) { return a.taskId < b.taskId; });
    EXPECT_EQ(taken[0].taskId, "fail");
    EXPECT_EQ(taken[0].exitCode, 1);
    EXPECT_EQ(taken[1].taskId, "pass");
    EXPECT_EQ(taken[1].exitCode, 0);
    EXPECT_FALSE(peer.takeReport(std::chrono::milliseconds(200))) << "no third report";

    EXPECT_EQ(r.out, text + "last line\n");
    EXPECT_EQ(r.err, "");
    // One of the two tasks failed, so the count is 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readerClosedByte(peer), 1);
}

}  // namespace
}  // namespace kv::test
