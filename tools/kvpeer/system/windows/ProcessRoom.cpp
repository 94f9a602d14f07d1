#include "tools/kvpeer/system/ProcessRoom.h"

namespace kv::kvpeer {

// Windows sets no per-user count of processes; a job's limit would be its creator's to say.
ProcessRoom processRoomNow() noexcept { return {}; }

}  // namespace kv::kvpeer
