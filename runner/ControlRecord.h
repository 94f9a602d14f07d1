#pragma once
// The record at offset 0 of the control segment, through which the runner reports each ended
// task to the peer. A shared-memory format: fixed offsets, little-endian, the same bytes on the
// 32-bit Windows build and the 64-bit Linux build.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "segments/SharedSync.h"

namespace kv {

inline constexpr std::size_t kTaskIdCapacity = 260;  // 259 bytes and the terminating NUL

struct ControlRecord {
    SharedMutex mutex;             // guards every other field
    SharedCondition recordTaken;   // the peer notifies it after taking a report
    char taskId[kTaskIdCapacity];  // NUL-terminated id; first byte 0: no report waiting
    std::int32_t exitCode;
    SharedCondition recordReady;  // the runner notifies one waiter when a report is in place
    std::uint8_t lastTask;        // 1 with the report after which no task runs any more
    std::uint8_t padding[3];
};

static_assert(std::is_standard_layout_v<ControlRecord>);
static_assert(offsetof(ControlRecord, mutex) == 0);
static_assert(offsetof(ControlRecord, recordTaken) == 4);
static_assert(offsetof(ControlRecord, taskId) == 16);
static_assert(offsetof(ControlRecord, exitCode) == 276);
static_assert(offsetof(ControlRecord, recordReady) == 280);
static_assert(offsetof(ControlRecord, lastTask) == 292);
static_assert(offsetof(ControlRecord, padding) == 293);
static_assert(sizeof(ControlRecord) == 296);
static_assert(alignof(ControlRecord) == 4);

}  // namespace kv
