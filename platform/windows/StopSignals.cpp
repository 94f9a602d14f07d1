#include "platform/StopSignals.h"

#include <cstdlib>

namespace kv::platform {

// Nothing is caught: the console delivers Ctrl-C and its close event to every process attached
// to it, the tasks included, so there is nothing to pass on.
StopSignals::StopSignals() noexcept = default;
StopSignals::~StopSignals() = default;

int pendingStop() noexcept { return 0; }

void passStop(ChildProcess&) noexcept {}

void endBySignal(int signal) noexcept { std::_Exit(128 + signal); }

}  // namespace kv::platform
