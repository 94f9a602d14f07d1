#include "runner/TaskRunner.h"

#include <algorithm>
#include <cstring>

#include "segments/Segment.h"
#include "segments/SegmentName.h"
#include "segments/WaitPolicy.h"

namespace kv {

TaskRunner::TaskRunner(const char* instanceName) {
    if (instanceName == nullptr) return;
    void* base = openSegment(segmentName(instanceName, kControlSegmentSuffix),
                             sizeof(ControlRecord), controlSegment, controlMapping);
    controlRecord = static_cast<ControlRecord*>(base);
}

// The members' order does the work: the mapping is released before the segment is closed, and
// both before the task lists, whose tasks still running are terminated by their process objects.
TaskRunner::~TaskRunner() = default;

void TaskRunner::reportTask(const std::string& id, std::int32_t exitCode) {
    ControlRecord& record = *controlRecord;
    SharedLock lock(record.mutex);
    // The loader refuses longer ids; the bound keeps the field from being overrun regardless.
    const std::size_t length = std::min(id.size(), kTaskIdCapacity - 1);
    std::memcpy(record.taskId, id.data(), length);
    record.taskId[length] = '\0';
    record.exitCode = exitCode;
    // Set only, never cleared: a 1 already there stays.
    if (runningTasks.empty()) record.lastTask = 1;
    // The peer takes the report within moments; a stock Boost peer wakes nobody when it has.
    const HurriedAnswerScope hurry(record.recordTaken);
    record.recordReady.notify_one();
    // No time limit: the run goes on only once the peer has taken the report. A stop request
    // ends this wait, like the lock and the notification above, through the entry point's wait
    // check (WaitCheckScope).
    record.recordTaken.wait(lock, [&record] { return record.taskId[0] == 0; });
}

}  // namespace kv
