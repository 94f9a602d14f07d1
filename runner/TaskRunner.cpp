#include "runner/TaskRunner.h"

#include <stdexcept>

#include "segments/Segment.h"
#include "segments/SegmentName.h"

namespace kv {

// Placeholder until the control segment lands.
TaskRunner::TaskRunner(const char* instanceName) {
    if (instanceName != nullptr) {
        void* base = openSegment(segmentName(instanceName, kControlSegmentSuffix),
                                 sizeof(ControlRecord), controlSegment, controlMapping);
        controlRecord = static_cast<ControlRecord*>(base);
    }
}

TaskRunner::~TaskRunner() = default;

void TaskRunner::reportTask(const std::string&, std::int32_t) {
    throw std::logic_error("reportTask not built yet");
}

}  // namespace kv
