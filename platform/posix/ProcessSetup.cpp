#include "platform/ProcessSetup.h"

#include <csignal>

namespace kv::platform {

void prepareProcess() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kv::platform
