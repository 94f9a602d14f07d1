#pragma once
// The record at offset 0 of the output segment: a single-slot mailbox through which the peer
// hands text blocks to the runner. A shared-memory format: fixed offsets, little-endian, the
// same bytes on the 32-bit Windows build and the 64-bit Linux build.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "segments/SharedSync.h"

namespace kv {

inline constexpr std::size_t kOutputBlockCapacity = 4000;

struct alignas(8) OutputRecord {
    SharedMutex mutex;                // guards every other field
    SharedCondition blockReady;       // the peer notifies it after putting a block
    char data[kOutputBlockCapacity];  // the block; only the first `length` bytes count
    SharedCondition blockTaken;       // the runner notifies one waiter after taking a block
    std::uint8_t finished;            // set by the peer with its last block
    std::uint8_t readerClosed;        // set by the runner when it stops reading
    std::uint8_t padding[2];
    std::uint64_t length;  // bytes in `data`; 0 means the slot is empty
};

static_assert(std::is_standard_layout_v<OutputRecord>);
static_assert(offsetof(OutputRecord, mutex) == 0);
static_assert(offsetof(OutputRecord, blockReady) == 4);
static_assert(offsetof(OutputRecord, data) == 16);
static_assert(offsetof(OutputRecord, blockTaken) == 4016);
static_assert(offsetof(OutputRecord, finished) == 4028);
static_assert(offsetof(OutputRecord, readerClosed) == 4029);
static_assert(offsetof(OutputRecord, padding) == 4030);
static_assert(offsetof(OutputRecord, length) == 4032);
static_assert(sizeof(OutputRecord) == 4040);
static_assert(alignof(OutputRecord) == 8);

// `length` is read and written under the mutex, but a side in a flow of blocks also looks at it
// without the mutex, to lock only once the slot is worth it (empty for the peer, full for the
// runner): those looks are hints that the side checks again under the mutex. Atomic accesses
// keep them defined; the bytes are those of a plain 64-bit integer, on both builds.
inline std::uint64_t slotLength(const OutputRecord& record) noexcept {
    return __atomic_load_n(&record.length, __ATOMIC_ACQUIRE);
}
inline void setSlotLength(OutputRecord& record, std::uint64_t length) noexcept {
    __atomic_store_n(&record.length, length, __ATOMIC_RELEASE);
}

}  // namespace kv
