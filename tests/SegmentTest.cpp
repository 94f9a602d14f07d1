// Naming, opening and mapping the segments, as the runner attaches to what the peer created.

#include <gtest/gtest.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "peer/Peer.h"
#include "runner/TaskRunner.h"
#include "segments/Segment.h"
#include "segments/SegmentName.h"
#include "support/Platform.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

namespace bip = boost::interprocess;

// A shared-memory object of a chosen size, made without the peer library, removed at the end.
class RawSegment {
  public:
    // `create_only` throws when the name is taken, and a constructor that throws runs no
    // destructor, so this class never removes an object it did not make.
    RawSegment(std::string segmentName, bip::offset_t size)
        : name(std::move(segmentName)), object(bip::create_only, name.c_str(), bip::read_write) {
        // A new object has length zero; size 0 leaves it that way, which the tests need for a
        // segment that opens but cannot be mapped.
        if (size > 0) object.truncate(size);
    }
    // Runs while `object` is still open: the name goes first, then the handle closes. `remove`
    // reports failure by its return value, so nothing is thrown here.
    ~RawSegment() { bip::shared_memory_object::remove(name.c_str()); }
    RawSegment(const RawSegment&) = delete;
    RawSegment& operator=(const RawSegment&) = delete;

    // Must stay declared before `object`: members are initialised in declaration order, and
    // `object` is created from `name.c_str()`.
    const std::string name;

  private:
    bip::shared_memory_object object;
};

// Answers by trying to open the object read-only; the handle closes again on return.
bool segmentExists(const std::string& name) {
    try {
        // `open_only` never creates, so asking cannot make the segment exist and spoil a later
        // check.
        bip::shared_memory_object probe(bip::open_only, name.c_str(), bip::read_only);
        return true;
    } catch (const bip::interprocess_exception&) {
        // Any failure to open counts as absent, not just a missing object.
        return false;
    }
}

// The text the system gives for the error an exception carries.
std::string systemMessage(const bip::interprocess_exception& e) {
    // The native error is the system's own number; `get_error_code()` gives Boost's portable
    // category instead, which the system has no text for.
    return systemErrorText(e.get_native_error());
}

// The expected names are spelled out rather than built from the constants, so changing a suffix,
// which the peer must agree on, fails here.
TEST(SegmentName, IsTheInstanceNameAndTheSuffixUnchanged) {
    // Outer spaces and capitals must survive: trimming or case folding would make the runner look
    // for a different segment than the peer created.
    EXPECT_EQ(segmentName(" Mixed Case ", kControlSegmentSuffix), " Mixed Case -KvTaskRunner");
    EXPECT_EQ(segmentName("", kOutputSegmentSuffix), "-OutputSharedBuffer");
}

// A null name and an empty one differ: null attaches to nothing and leaves all three members null,
// while "" is a usable name, as the next test shows.
TEST(SegmentOpen, WithoutAnInstanceNameNothingIsOpened) {
    TaskRunner runner(nullptr);
    EXPECT_EQ(runner.controlSegment, nullptr);
    EXPECT_EQ(runner.controlMapping, nullptr);
    EXPECT_EQ(runner.controlRecord, nullptr);
}

TEST(SegmentOpen, AnEmptyInstanceNameOpensTheBareSuffix) {
    // The one name shared by every test run on this machine: wait until nobody else holds it.
    std::unique_ptr<peer::PeerSegments> peer;
    // Only `std::runtime_error`, the type thrown for an existing segment, leads to another try.
    // `interprocess_exception` does not derive from it, so that one would end the test instead of
    // being retried.
    const bool created = waitFor([&] {
        try {
            peer = std::make_unique<peer::PeerSegments>("");
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    });
    ASSERT_TRUE(created) << "\"-KvTaskRunner\" stayed taken";
    // The peer's segment starts zero-filled, so reading this nonzero marker through the runner
    // proves that both sides map the same memory.
    peer->control().exitCode = 0x5eed;

    TaskRunner runner("");
    ASSERT_NE(runner.controlRecord, nullptr);
    EXPECT_EQ(runner.controlRecord->exitCode, 0x5eed);
    // The record lies at the very start of the mapping, with no header before it.
    EXPECT_EQ(runner.controlRecord, runner.controlMapping->get_address());
}

TEST(SegmentOpen, AMissingSegmentFailsWithTheSystemsMessageAndCreatesNothing) {
    const std::string name = uniqueInstanceName("missing");
    try {
        TaskRunner runner(name.c_str());
        FAIL() << "a missing segment was opened";
    } catch (const bip::interprocess_exception& e) {
        // Both views of the error are checked: Boost's category here, the system's own text in the
        // next line.
        EXPECT_EQ(e.get_error_code(), bip::not_found_error);
        EXPECT_EQ(e.what(), systemMessage(e));
    }
    // Shows that the failed attach used an open and not an open-or-create, which would have left
    // an object behind.
    EXPECT_FALSE(segmentExists(segmentName(name, kControlSegmentSuffix)));
}

TEST(SegmentOpen, ANameTheSystemCannotUseFailsAtOpenWithItsMessage) {
    // The suffix is appended after "/inner", so the slash ends up in the middle of the full
    // segment name.
    const std::string name = uniqueInstanceName("slash") + "/inner";
    std::unique_ptr<bip::shared_memory_object> segment;
    std::unique_ptr<bip::mapped_region> mapping;
    try {
        openSegment(segmentName(name, kControlSegmentSuffix), sizeof(ControlRecord), segment,
                    mapping);
        FAIL() << "a name with a slash was opened";
    } catch (const bip::interprocess_exception& e) {
        // Any nonzero native error will do; the test does not tie itself to one particular code.
        EXPECT_NE(e.get_native_error(), 0);
        EXPECT_EQ(e.what(), systemMessage(e));
    }
    // The two out-parameters stay null on failure, so a caller never holds one without the other.
    EXPECT_EQ(segment, nullptr);
    EXPECT_EQ(mapping, nullptr);
}

TEST(SegmentOpen, AZeroSizeSegmentOpensButFailsAtMapping) {
    const std::string name = uniqueInstanceName("empty");
    RawSegment raw(segmentName(name, kControlSegmentSuffix), 0);
    // Opening alone succeeds: the failure below is the mapping's.
    EXPECT_TRUE(segmentExists(raw.name));
    std::unique_ptr<bip::shared_memory_object> segment;
    std::unique_ptr<bip::mapped_region> mapping;
    // Expects Boost's exception, not the "too small" `runtime_error`: with length 0 the mapping
    // itself fails, before there is a size to compare. A 1-byte segment, in the next test, does
    // map and gets the other error.
    EXPECT_THROW(openSegment(raw.name, sizeof(ControlRecord), segment, mapping),
                 bip::interprocess_exception);
    // Null even though the object itself could be opened: the handle is not handed out until the
    // mapping has succeeded too.
    EXPECT_EQ(segment, nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_THROW(TaskRunner runner(name.c_str()), bip::interprocess_exception);
}

TEST(SegmentOpen, ASegmentShorterThanItsRecordIsRefused) {
    struct Case {
        bip::offset_t size;
        std::size_t recordSize;
        bool accepted;
    };
    // The limit is tested from both sides for each record: one byte less than the record is
    // refused, exactly the record size is accepted, and a longer segment is fine.
    const Case cases[] = {
        {1, sizeof(ControlRecord), false},
        {sizeof(ControlRecord) - 1, sizeof(ControlRecord), false},
        {sizeof(ControlRecord), sizeof(ControlRecord), true},
        {4096, sizeof(ControlRecord), true},
        {sizeof(OutputRecord) - 1, sizeof(OutputRecord), false},
        {sizeof(OutputRecord), sizeof(OutputRecord), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", record " + std::to_string(c.recordSize));
        // The control suffix serves for both record types, because the check depends on the size
        // passed in and not on the name. Each round has its own name and removes its segment at
        // the end.
        RawSegment raw(uniqueInstanceName("short") + kControlSegmentSuffix, c.size);
        std::unique_ptr<bip::shared_memory_object> segment;
        std::unique_ptr<bip::mapped_region> mapping;
        if (c.accepted) {
            void* base = openSegment(raw.name, c.recordSize, segment, mapping);
            ASSERT_NE(mapping, nullptr);
            EXPECT_EQ(base, mapping->get_address());
            // At least, not equal: a segment may be longer than its record.
            EXPECT_GE(mapping->get_size(), c.recordSize);
            // The whole record is within the mapping and shared: visible through a second one.
            static_cast<char*>(base)[c.recordSize - 1] = 'z';
            // Opened and mapped independently of `openSegment`, so the written byte shows up only
            // if that mapping is shared and not a private copy.
            bip::shared_memory_object again(bip::open_only, raw.name.c_str(), bip::read_only);
            bip::mapped_region view(again, bip::read_only);
            EXPECT_EQ(static_cast<const char*>(view.get_address())[c.recordSize - 1], 'z');
        } else {
            // A mapping failure would throw `interprocess_exception`, which this handler does not
            // catch, so it cannot pass for a refusal by size.
            try {
                openSegment(raw.name, c.recordSize, segment, mapping);
                ADD_FAILURE() << "a short segment was accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), ("Shared memory segment too small: " + raw.name).c_str());
            }
            EXPECT_EQ(segment, nullptr);
            EXPECT_EQ(mapping, nullptr);
        }
    }
}

// The same refusal must leave the runner's constructor unchanged, still naming the full segment
// and not just the instance.
TEST(SegmentOpen, TheRunnerRefusesAShortControlSegment) {
    const std::string name = uniqueInstanceName("short-runner");
    RawSegment raw(segmentName(name, kControlSegmentSuffix), sizeof(ControlRecord) - 1);
    try {
        TaskRunner runner(name.c_str());
        FAIL() << "a short control segment was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("Shared memory segment too small: " + raw.name).c_str());
    }
}

TEST(SegmentOpen, TheRunnerNeverRemovesItsSegment) {
    const std::string name = uniqueInstanceName("kept");
    // Outlives the runner below, so the existence check runs after the runner is gone but before
    // the peer removes the segments itself.
    peer::PeerSegments peer(name);
    { TaskRunner runner(name.c_str()); }
    EXPECT_TRUE(segmentExists(segmentName(name, kControlSegmentSuffix)));
}

// Through the program itself: a segment that cannot be attached ends the run as a general
// error, whichever of the two segments it is.

// The system's message for a shared-memory object that does not exist.
std::string missingObjectMessage() {
    // The text is taken from a real failed open at run time, so the expectation holds whatever
    // wording the system uses.
    try {
        bip::shared_memory_object probe(bip::open_only, uniqueInstanceName("absent").c_str(),
                                        bip::read_only);
    } catch (const bip::interprocess_exception& e) {
        return e.what();
    }
    // Reached only if the open succeeded, which would mean the supposedly unique name was in use.
    throw std::logic_error("a segment that nobody made exists");
}

TEST(SegmentEndToEnd, ASegmentThatCannotBeAttachedIsAGeneralError) {
    struct Case {
        const char* what;
        bool outputSegment;
        bip::offset_t controlSize;  // < 0: no control segment
        std::string line;           // after "general error: "; empty: the missing-object text
    };
    // All cases share one name. That works because each round's `RawSegment`s are destroyed before
    // the next round creates them again.
    const std::string name = uniqueInstanceName("e2e");
    const std::string control = segmentName(name, kControlSegmentSuffix);
    const Case cases[] = {
        {"no segment at all", false, -1, ""},
        {"only the output segment", true, -1, ""},
        {"a short control segment", true, sizeof(ControlRecord) - 1,
         "Shared memory segment too small: " + control},
    };
    TempDir dir;
    writeFile(dir / "profile.xml", "<BuildSet/>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawSegment> output, controlSegment;
        if (c.outputSegment) {
            output = std::make_unique<RawSegment>(segmentName(name, kOutputSegmentSuffix),
                                                  sizeof(OutputRecord));
        }
        if (c.controlSize >= 0)
            controlSegment = std::make_unique<RawSegment>(control, c.controlSize);
        // The program runs as a separate process with the temporary directory as its working
        // directory, which is why the profile is given by its bare name.
        const ProcessResult r =
            runProgram(programPath("KvTaskRunner"), {"profile.xml", name}, dir.path());
        EXPECT_EQ(r.exitCode, failureExit(Stage::General));
        // The whole of standard output is compared, so the error line must be the only thing
        // printed there.
        EXPECT_EQ(r.out, failurePrefix(Stage::General) +
                             (c.line.empty() ? missingObjectMessage() : c.line) + "\n");
        EXPECT_EQ(r.err, "");
        // The runner created nothing: what the case did not make is still missing.
        EXPECT_EQ(segmentExists(control), c.controlSize >= 0);
    }
}

// The peer library: what the tests and the peer tool rely on when they play the controlling side.

std::vector<unsigned char> segmentBytes(const std::string& name) {
    // No size is given to the mapping below, so it covers the whole object and the vector's length
    // is the segment's real size.
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_only);
    bip::mapped_region view(object, bip::read_only);
    const auto* begin = static_cast<const unsigned char*>(view.get_address());
    return std::vector<unsigned char>(begin, begin + view.get_size());
}

TEST(PeerSegments, CreatesBothSegmentsZeroFilledAtTheirRecordSizesAndRemovesThem) {
    const std::string name = uniqueInstanceName("peer");
    const std::string control = segmentName(name, kControlSegmentSuffix);
    const std::string output = segmentName(name, kOutputSegmentSuffix);
    {
        peer::PeerSegments peer(name);
        // One comparison checks both properties: a segment of another length fails as surely as a
        // nonzero byte.
        EXPECT_EQ(segmentBytes(control), std::vector<unsigned char>(sizeof(ControlRecord), 0));
        EXPECT_EQ(segmentBytes(output), std::vector<unsigned char>(sizeof(OutputRecord), 0));
    }
    EXPECT_FALSE(segmentExists(control));
    EXPECT_FALSE(segmentExists(output));
}

TEST(PeerSegments, RefusesAnExistingSegmentAndLeavesItAlone) {
    const std::string name = uniqueInstanceName("twice");
    const std::string control = segmentName(name, kControlSegmentSuffix);
    const std::string output = segmentName(name, kOutputSegmentSuffix);
    {
        peer::PeerSegments first(name);
        try {
            peer::PeerSegments second(name);
            FAIL() << "an existing segment was created again";
        } catch (const std::runtime_error& e) {
            // Both segments exist here, yet the error names the control segment: it is the first
            // one the constructor tries to create.
            EXPECT_STREQ(e.what(), ("Shared memory segment already exists: " + control).c_str());
        }
        // The failed second constructor must not clean up by name, or it would take away the
        // segments `first` still uses.
        EXPECT_TRUE(segmentExists(control));
        EXPECT_TRUE(segmentExists(output));
    }
    {
        // Only the output segment is in the way: the control segment made meanwhile goes again.
        RawSegment raw(output, sizeof(OutputRecord));
        try {
            peer::PeerSegments peer(name);
            FAIL() << "an existing output segment was created again";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), ("Shared memory segment already exists: " + output).c_str());
        }
        // The control segment was created before the output one failed, so the constructor has to
        // undo its own half.
        EXPECT_FALSE(segmentExists(control));
        EXPECT_TRUE(segmentExists(output));
    }
}

TEST(PeerSegments, WaitsEndAtTheirLimitWhenTheRunnerDoesNothing) {
    peer::PeerSegments peer(uniqueInstanceName("idle"));
    EXPECT_EQ(peer.takeReport(std::chrono::milliseconds(30)), std::nullopt);
    // `delivered` means the block was put into the slot, not that anyone read it: no runner exists
    // here.
    EXPECT_EQ(peer.putText("one", false, std::chrono::milliseconds(30)),
              peer::PutResult::delivered);
    // The slot stays full: the next block cannot go in.
    EXPECT_FALSE(peer.waitSlotEmpty(std::chrono::milliseconds(30)));
    EXPECT_EQ(peer.putText("two", false, std::chrono::milliseconds(30)), peer::PutResult::timedOut);
    // The block that timed out must not have touched the one still waiting to be read.
    EXPECT_EQ(std::string(peer.output().data, static_cast<std::size_t>(peer.output().length)),
              "one");
    // Length 0 marks an empty slot, so an empty block could not be told from no block at all. It
    // is refused even with the finished flag set.
    EXPECT_THROW(peer.putText("", true, std::chrono::milliseconds(30)), std::invalid_argument);
}

TEST(PeerSegments, SplitsTextIntoBlocksAndMarksOnlyTheLastFinished) {
    peer::PeerSegments peer(uniqueInstanceName("blocks"));
    OutputRecord& record = peer.output();
    // Chosen to need three blocks: two full ones and a last one of 1000 bytes.
    std::string text(2 * kOutputBlockCapacity + 1000, '\0');
    // The values run from 0 to 250 and repeat, so misplaced bytes show up, and the zero bytes
    // among them break any code that treats the data as a terminated string.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);

    // A reader playing the runner's side of the block handshake.
    std::vector<std::pair<std::string, bool>> blocks;
    // Needs its own thread: `putText` waits for the slot to empty before each further block, so
    // calling it with no reader would stall.
    std::thread reader([&] {
        bool finished = false;
        while (!finished) {
            // Taken anew in each round, so the writer can get the mutex between blocks.
            SharedLock lock(record.mutex);
            record.blockReady.wait(lock, [&] { return record.length != 0; });
            // Flag and data are read under the same lock that saw the nonzero length, before the
            // slot is released and the writer may overwrite both.
            finished = record.finished != 0;
            blocks.emplace_back(std::string(record.data, static_cast<std::size_t>(record.length)),
                                finished);
            setSlotLength(record, 0);
            record.blockTaken.notify_one();
        }
    });
    const auto result = peer.putText(text, true, std::chrono::seconds(60));
    // The reader stops only after a finished block; joining it first also makes `blocks` safe to
    // read from this thread.
    reader.join();
    EXPECT_EQ(result, peer::PutResult::delivered);
    // Fatal on a mismatch, because the lines below index three elements.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first.size(), kOutputBlockCapacity);
    EXPECT_EQ(blocks[1].first.size(), kOutputBlockCapacity);
    EXPECT_EQ(blocks[2].first.size(), 1000u);
    EXPECT_FALSE(blocks[0].second);
    EXPECT_FALSE(blocks[1].second);
    EXPECT_TRUE(blocks[2].second);
    EXPECT_EQ(blocks[0].first + blocks[1].first + blocks[2].first, text);
    EXPECT_TRUE(peer.waitSlotEmpty(std::chrono::seconds(60)));
}

TEST(PeerSegments, NoticesTheReaderClosingWithoutANotification) {
    peer::PeerSegments peer(uniqueInstanceName("closed"));
    OutputRecord& record = peer.output();
    // Fills the slot that nobody will empty, so the next `putText` is forced to wait.
    ASSERT_EQ(peer.putText("taken never", false, std::chrono::seconds(60)),
              peer::PutResult::delivered);
    EXPECT_FALSE(peer.readerClosed());
    std::thread closer([&] {
        // Only once the peer waits for the slot (blockTaken's waiter count, its third word):
        // the flag must then reach it without any notification.
        auto* waiters = reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(&record) +
                                                         offsetof(OutputRecord, blockTaken) + 8);
        // If the wait gives up, its result is ignored and the flag is set anyway, so the main
        // thread still gets its answer.
        waitFor([&] { return __atomic_load_n(waiters, __ATOMIC_SEQ_CST) != 0; });
        // The flag changes under the mutex, which the waiting peer releases while it sleeps.
        SharedLock lock(record.mutex);
        record.readerClosed = 1;
    });
    // Well before the minute runs out, the closed reader is seen.
    const auto started = std::chrono::steady_clock::now();
    const auto result = peer.putText("lost", true, std::chrono::seconds(60));
    closer.join();
    EXPECT_EQ(result, peer::PutResult::readerClosed);
    // Half the limit: a peer that looked at the flag only when its 60 seconds ran out would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(peer.readerClosed());
    EXPECT_FALSE(peer.waitSlotEmpty(std::chrono::seconds(60)));
    // "lost" was not written over the unread block.
    EXPECT_EQ(std::string(record.data, static_cast<std::size_t>(record.length)), "taken never");
}

}  // namespace
}  // namespace kv::test
