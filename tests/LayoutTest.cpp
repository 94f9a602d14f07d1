// The records' bytes, which the 32-bit Windows peer and runner share with the 64-bit Linux
// build: the static_asserts beside the definitions fix the offsets at compile time; these tests
// write through raw byte offsets on one side and read through the definitions on the other.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "peer/Peer.h"
#include "runner/TaskRunner.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

// Little-endian stores and loads at a byte offset, independent of the host's struct layout.
void putLe(unsigned char* base, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        base[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t getLe(const unsigned char* base, std::size_t offset, std::size_t width) {
    EXPECT_LE(width, 8u);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(base[offset + i]) << (8 * i);
    }
    return value;
}

bool allZero(const unsigned char* base, std::size_t offset, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        if (base[offset + i] != 0) return false;
    }
    return true;
}

// A word that another thread changes, read atomically as the other process would.
std::uint32_t word(unsigned char* base, std::size_t offset) {
    return __atomic_load_n(reinterpret_cast<std::uint32_t*>(base + offset), __ATOMIC_SEQ_CST);
}

TEST(Layout, AControlRecordWrittenByOffsetsReadsBackFieldByField) {
    const std::string name = uniqueInstanceName("layout");
    peer::PeerSegments peer(name);
    auto* raw = reinterpret_cast<unsigned char*>(&peer.control());
    std::memcpy(raw + 16, "task-7", 7);
    putLe(raw, 276, 0xfffffffeu, 4);  // -2
    putLe(raw, 292, 1, 1);

    // The runner's view, through its own mapping of the same segment.
    TaskRunner runner(name.c_str());
    const ControlRecord& record = *runner.controlRecord;
    EXPECT_STREQ(record.taskId, "task-7");
    EXPECT_EQ(record.exitCode, -2);
    EXPECT_EQ(record.lastTask, 1);

    // And the other way: fields the runner's definitions write land at their offsets.
    runner.controlRecord->exitCode = 0x01020304;
    runner.controlRecord->taskId[259] = 'e';
    EXPECT_EQ(getLe(raw, 276, 4), 0x01020304u);
    EXPECT_EQ(raw[16 + 259], 'e');
    EXPECT_TRUE(allZero(raw, 280, 12));  // recordReady untouched
}

TEST(Layout, AnOutputRecordWrittenByOffsetsReadsBackFieldByField) {
    peer::PeerSegments peer(uniqueInstanceName("layout-out"));
    auto* raw = reinterpret_cast<unsigned char*>(&peer.output());
    raw[16] = 'A';
    raw[16 + 3999] = 'Z';
    putLe(raw, 4028, 1, 1);
    putLe(raw, 4029, 1, 1);
    putLe(raw, 4032, 0x0000000100000fa0ull, 8);  // high word set: all 64 bits are the length

    const OutputRecord& record = peer.output();
    EXPECT_EQ(record.data[0], 'A');
    EXPECT_EQ(record.data[3999], 'Z');
    EXPECT_EQ(record.finished, 1);
    EXPECT_EQ(record.readerClosed, 1);
    EXPECT_EQ(record.length, 0x0000000100000fa0ull);
    EXPECT_TRUE(allZero(raw, 4016, 12));  // blockTaken untouched
}

TEST(Layout, TheMutexAndConditionWordsHoldTheirSharedValues) {
    const std::string name = uniqueInstanceName("layout-sync");
    peer::PeerSegments peer(name);
    TaskRunner runner(name.c_str());
    auto* raw = reinterpret_cast<unsigned char*>(&peer.control());

    // Mutex: one word, 0 free and 1 held.
    EXPECT_EQ(word(raw, 0), 0u);
    {
        SharedLock lock(runner.controlRecord->mutex);
        EXPECT_EQ(word(raw, 0), 1u);
    }
    EXPECT_EQ(word(raw, 0), 0u);

    // Condition recordReady at 280: entry lock, command, waiter count. A waiting peer counts
    // one waiter in the third word, and a notification wakes it.
    std::thread waiter([&] { EXPECT_TRUE(peer.takeReport(std::chrono::seconds(60))); });
    EXPECT_TRUE(waitFor([&] { return word(raw, 280 + 8) == 1; }));
    runner.reportTask("sync", 0);
    waiter.join();
    EXPECT_EQ(word(raw, 280), 0u);
    EXPECT_EQ(word(raw, 280 + 4), 0u);
    EXPECT_EQ(word(raw, 280 + 8), 0u);
}

}  // namespace
}  // namespace kv::test
