/*
 * Keeps stdout's newlines from becoming CR LF and returns the failed-task count unclamped.
 */
#include "platform/ProcessSetup.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace kv::platform {

void prepareProcess() noexcept { _setmode(_fileno(stdout), _O_BINARY); }

int exitCodeForFailedTasks(int failedTasks) noexcept { return failedTasks; }

}  // namespace kv::platform
