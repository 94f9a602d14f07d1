#include "platform/ProcessSetup.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace kv::platform {

void prepareProcess() noexcept { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace kv::platform
