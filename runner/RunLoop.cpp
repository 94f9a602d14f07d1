#include <stdexcept>

#include "runner/TaskRunner.h"

namespace kv {

// Placeholder until task launch and the run loop land.
int TaskRunner::run() {
    if (!pendingTasks.empty()) throw std::logic_error("run not built yet");
    return 0;
}

void TaskRunner::startTask(Task&) { throw std::logic_error("startTask not built yet"); }

}  // namespace kv
