// The output relay: text blocks that a peer puts into the output segment come out on a stream
// byte for byte, the reader's end on the peer's last block, readerClosed, and failures of either
// thread. The relay inside KvTaskRunner is exercised in WholeRunTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/interprocess/exceptions.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <ios>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer/Peer.h"
#include "relay/OutputRelay.h"
#include "segments/SegmentName.h"
#include "segments/SharedSync.h"
#include "segments/WaitPolicy.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using peer::PeerSegments;
using peer::PutResult;

constexpr std::chrono::seconds kLimit(60);

std::uint64_t slotLength(PeerSegments& peer) {
    SharedLock lock(peer.output().mutex);
    return peer.output().length;
}

// Writes a block the way no peer library would: any `length`, `finished` as given.
void putRaw(PeerSegments& peer, char fill, std::uint64_t length, std::uint8_t finished) {
    OutputRecord& record = peer.output();
    SharedLock lock(record.mutex);
    std::fill(std::begin(record.data), std::end(record.data), fill);
    setSlotLength(record, length);
    record.finished = finished;
    record.blockReady.notify_one();
}

// A stream target that the test may read while the writer thread appends to it.
class CaptureBuffer : public std::streambuf {
  public:
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex);
        captured.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back(traits_type::to_char_type(c));
        return c;
    }

  private:
    std::mutex mutex;
    std::string captured;
};

// A stream target whose writes wait until release(), and are then kept.
class HeldCaptureBuffer : public CaptureBuffer {
  public:
    void release() {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = false;
        opened.notify_all();
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        waitOpen();
        return CaptureBuffer::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        waitOpen();
        return CaptureBuffer::overflow(c);
    }

  private:
    void waitOpen() {
        std::unique_lock<std::mutex> lock(gateMutex);
        opened.wait(lock, [this] { return !held; });
    }
    std::mutex gateMutex;
    std::condition_variable opened;
    bool held = true;
};

class Relay : public ::testing::Test {
  protected:
    Relay() : peer(uniqueInstanceName("relay")) {}

    const char* name() const { return peer.instanceName().c_str(); }

    void put(const std::string& text, bool finish) {
        ASSERT_EQ(peer.putText(text, finish, kLimit), PutResult::delivered);
    }

    PeerSegments peer;
    std::ostringstream out;
};

TEST(RelayWithoutName, OpensNothingStartsNothingAndJoinsAtOnce) {
    // No segment of any name exists for it: a relay that tried to open one would throw.
    std::ostringstream out;
    {
        OutputRelay relay(nullptr, out);
        relay.join();
    }
    EXPECT_EQ(out.str(), "");
}

TEST(RelayMissingSegment, ConstructionFails) {
    std::ostringstream out;
    EXPECT_THROW(OutputRelay(uniqueInstanceName("relay-missing").c_str(), out),
                 boost::interprocess::interprocess_exception);
}

TEST_F(Relay, BlocksComeOutByteForByteInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> puts;  // each put as one putText call; the last one finishes
    };
    const std::vector<Case> cases = {
        {"one block of exactly 4000 bytes", {allBytes(4000)}},
        {"two consecutive blocks", {"first block, no line end", "|second\n"}},
        {"zero bytes inside and at the ends", {std::string("\0a\0\0b\0", 6)}},
        {"a text the peer splits into three blocks", {allBytes(9999, 3)}},
        {"a one-byte last block", {allBytes(4000, 1), "z"}},
    };
    for (const auto& c : cases) {
        PeerSegments casePeer(uniqueInstanceName("relay-case"));
        std::ostringstream caseOut;
        std::string expected;
        {
            OutputRelay relay(casePeer.instanceName().c_str(), caseOut);
            for (std::size_t i = 0; i < c.puts.size(); ++i) {
                ASSERT_EQ(casePeer.putText(c.puts[i], i + 1 == c.puts.size(), kLimit),
                          PutResult::delivered)
                    << c.name;
                expected += c.puts[i];
            }
            relay.join();
        }
        EXPECT_EQ(caseOut.str(), expected) << c.name;
        EXPECT_EQ(readerClosedByte(casePeer), 1) << c.name;
    }
}

TEST_F(Relay, LastBlockPutBeforeTheRelayStartsIsPrinted) {
    // The reader can take it and end before the writer first looks at the queue.
    put("early and last", true);
    OutputRelay relay(name(), out);
    relay.join();
    EXPECT_EQ(out.str(), "early and last");
}

TEST_F(Relay, FinishedOnAnEmptySlotDoesNotEndTheReader) {
    OutputRelay relay(name(), out);
    {
        SharedLock lock(peer.output().mutex);
        peer.output().finished = 1;
    }
    auto joined = std::async(std::launch::async, [&relay] { relay.join(); });
    // Several of the reader's 100 ms passes see the mark on the empty slot.
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    put("the real last block", false);  // the mark is still set from above
    ASSERT_EQ(joined.wait_for(kLimit), std::future_status::ready);
    joined.get();
    EXPECT_EQ(out.str(), "the real last block");
}

TEST_F(Relay, JoinHurriesTheReadersWaitsWhileItWaitsAndOnlyThen) {
    // The peer's mapping of the record lies elsewhere than the relay's: the scope is counted.
    {
        OutputRelay relay(name(), out);
        EXPECT_EQ(HurriedWaitScope::live(), 0u) << "before join";
        auto joined = std::async(std::launch::async, [&relay] { relay.join(); });
        const bool hurried = waitFor([] { return HurriedWaitScope::live() == 1; });
        put("last", true);  // before any assertion can leave with join still waiting
        ASSERT_EQ(joined.wait_for(kLimit), std::future_status::ready);
        joined.get();
        EXPECT_TRUE(hurried) << "join never hurried the reader";
        EXPECT_EQ(HurriedWaitScope::live(), 0u) << "after join";
    }
    EXPECT_EQ(out.str(), "last");
}

TEST_F(Relay, TheHurryStartsWhenTheLastBlockIsExpectedAndEndsWithJoin) {
    {
        OutputRelay relay(name(), out);
        relay.expectLastBlock();
        relay.expectLastBlock();  // said twice, hurried once
        EXPECT_EQ(HurriedWaitScope::live(), 1u) << "before join";
        put("last", true);
        relay.join();
        EXPECT_EQ(HurriedWaitScope::live(), 0u) << "after join";
    }
    {
        // A relay that never joins (a failed hand-off) ends its hurry with itself.
        OutputRelay relay(name(), out);
        relay.expectLastBlock();
    }
    EXPECT_EQ(HurriedWaitScope::live(), 0u);
    EXPECT_EQ(out.str(), "last");
}

TEST_F(Relay, NothingIsTakenAfterTheLastBlockAndClosingLeavesTheSlot) {
    {
        OutputRelay relay(name(), out);
        put("last", true);
        relay.join();
        EXPECT_EQ(readerClosedByte(peer), 0) << "closed only when the relay goes";
        // A block put after the last one stays in the slot.
        putRaw(peer, 'x', 5, 0);
    }
    EXPECT_EQ(readerClosedByte(peer), 1);
    EXPECT_EQ(slotLength(peer), 5u);
    EXPECT_EQ(out.str(), "last");
}

TEST_F(Relay, DestroyedWithoutJoinStopsAndClosesTheReaderSide) {
    auto relay = std::make_unique<OutputRelay>(name(), out);
    put("taken while it runs", false);
    ASSERT_TRUE(peer.waitSlotEmpty(kLimit));
    auto destroyed = std::async(std::launch::async, [&relay] { relay.reset(); });
    ASSERT_EQ(destroyed.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(readerClosedByte(peer), 1);
    // The peer learns it at once instead of waiting for a slot that no one empties.
    EXPECT_EQ(peer.putText("one more", false, kLimit), PutResult::readerClosed);
}

TEST_F(Relay, OversizedLengthFailsTheReaderAndTakesNothingOfIt) {
    struct Case {
        std::uint64_t length;
        const char* message;
    };
    const std::vector<Case> cases = {
        {4001, "Invalid output block length: 4001"},
        {std::numeric_limits<std::uint64_t>::max(),
         "Invalid output block length: 18446744073709551615"},
    };
    for (const auto& c : cases) {
        PeerSegments casePeer(uniqueInstanceName("relay-oversized"));
        CaptureBuffer capture;
        std::ostream caseOut(&capture);
        OutputRelay relay(casePeer.instanceName().c_str(), caseOut);
        ASSERT_EQ(casePeer.putText("before", false, kLimit), PutResult::delivered);
        // Out before the failure, which stops the writer along with the reader.
        ASSERT_TRUE(waitFor([&] { return capture.text() == "before"; })) << c.message;
        putRaw(casePeer, 'x', c.length, 1);
        // The failure closes the reader side by itself, before any join.
        EXPECT_TRUE(waitFor([&] { return readerClosedByte(casePeer) == 1; })) << c.message;
        try {
            relay.join();
            ADD_FAILURE() << "join returned for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(capture.text(), "before") << c.message;
        EXPECT_EQ(slotLength(casePeer), c.length) << "the block is left where it is";
    }
}

// A stream buffer whose writes fail; with `hold` each write first waits until release().
class FailingBuffer : public std::streambuf {
  public:
    explicit FailingBuffer(bool holdWrites) : hold(holdWrites) {}

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }
    bool writeStarted() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

  protected:
    std::streamsize xsputn(const char*, std::streamsize) override {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.wait(lock, [this] { return !hold; });
        return 0;
    }
    int_type overflow(int_type) override { return traits_type::eof(); }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool hold;
    bool started = false;
};

TEST_F(Relay, WriterFailureStopsTheReaderAndComesOutOfJoin) {
    FailingBuffer buffer(false);
    std::ostream failing(&buffer);
    failing.exceptions(std::ios::badbit);
    OutputRelay relay(name(), failing);
    put("cannot be written", false);
    // No block marks the end: the reader ends only because the writer's failure stopped it.
    EXPECT_THROW(relay.join(), std::ios_base::failure);
    EXPECT_EQ(readerClosedByte(peer), 1);
    // A failed join leaves the reader's waits unhurried.
    EXPECT_EQ(HurriedWaitScope::live(), 0u);
}

TEST_F(Relay, WhenBothThreadsFailTheWritersFailureIsReported) {
    FailingBuffer buffer(true);
    std::ostream failing(&buffer);
    failing.exceptions(std::ios::badbit);
    OutputRelay relay(name(), failing);
    put("held in the writer", false);
    ASSERT_TRUE(waitFor([&] { return buffer.writeStarted(); }));
    ASSERT_TRUE(peer.waitSlotEmpty(kLimit));
    putRaw(peer, 'x', 4001, 0);
    ASSERT_TRUE(waitFor([&] { return readerClosedByte(peer) == 1; }));
    buffer.release();
    EXPECT_THROW(relay.join(), std::ios_base::failure);
}

// Opens a held stream on every way out of a test, before the relay that writes to it goes.
template <class Buffer>
struct ReleaseOnExit {
    Buffer& buffer;
    ~ReleaseOnExit() { buffer.release(); }
};

TEST_F(Relay, AStreamThatTakesNothingHoldsThePeerBackAndLosesNothing) {
    HeldCaptureBuffer capture;
    std::ostream held(&capture);
    const std::string text = numberedText(3 * OutputRelay::kQueueLimit);
    {
        OutputRelay relay(name(), held);
        const ReleaseOnExit<HeldCaptureBuffer> release{capture};
        // Puts until a block stays in the slot, the reader no longer taking any; the last line
        // is kept back to go with the finished mark.
        const std::size_t taken = putUntilHeld(
            peer, std::string_view(text).substr(0, text.size() - 16), std::chrono::seconds(1));
        // The queue's worth, the chunk the writer holds and the block the reader took last.
        EXPECT_LE(taken, OutputRelay::kQueueLimit + OutputRelay::kChunkBytes + kOutputBlockCapacity)
            << "the relay took text beyond its bound while nothing was written";
        capture.release();
        put(text.substr(taken), true);
        relay.join();
    }
    const std::string got = capture.text();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "differs at byte " << firstDifference(got, text);
}

TEST_F(Relay, AWriterFailureEndsAReaderThatWaitsForRoom) {
    FailingBuffer buffer(true);
    std::ostream failing(&buffer);
    failing.exceptions(std::ios::badbit);
    OutputRelay relay(name(), failing);
    const ReleaseOnExit<FailingBuffer> release{buffer};
    const std::string text = numberedText(2 * OutputRelay::kQueueLimit);
    // The writer holds its first write, so the queue fills and the reader waits for room.
    ASSERT_LT(putUntilHeld(peer, text, std::chrono::seconds(1)), text.size());
    buffer.release();
    // No room ever comes: the reader ends only because it sees the stop.
    auto joined = std::async(std::launch::async, [&relay] { relay.join(); });
    ASSERT_EQ(joined.wait_for(kLimit), std::future_status::ready)
        << "the reader waiting for room did not see the stop";
    EXPECT_THROW(joined.get(), std::ios_base::failure);
    EXPECT_EQ(readerClosedByte(peer), 1);
}

}  // namespace
}  // namespace kv::test
