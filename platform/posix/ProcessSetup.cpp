/*
 * Keeps a write to a broken pipe from killing the process, and caps the exit code: 256 would read
 * as 0.
 */
#include "platform/ProcessSetup.h"

#include <algorithm>
#include <csignal>

namespace kv::platform {

void prepareProcess() noexcept { std::signal(SIGPIPE, SIG_IGN); }

int exitCodeForFailedTasks(int failedTasks) noexcept {
    constexpr int kMostFailuresShown = 235;
    return std::min(failedTasks, kMostFailuresShown);
}

}  // namespace kv::platform
