#pragma once
// The channel through which KvPeer asks its runner to stop on Windows, which has no signal to
// send it: a manual-reset event named after the instance, beside the two segments. KvPeer creates
// it before it starts the runner and sets it to ask for the stop; the runner opens it at its
// start. A runner whose peer created none (a stock peer) stops as it always did.

#include <string>

namespace kv::platform {

// "Local\KvTaskRunner-stop-" followed by the instance name (as UTF-8 when it is valid UTF-8,
// otherwise in the ANSI code page), each backslash, which a kernel object name cannot hold past
// its namespace, replaced by an underscore.
std::wstring stopEventName(const std::string& instanceName);

}  // namespace kv::platform
