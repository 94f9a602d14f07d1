#include "tools/kvpeer/system/ProcessRoom.h"

namespace kv::kvpeer {

// Windows sets no per-user count of processes; a job's limit would be its creator's to say.
ProcessRoom processRoomNow() noexcept { return {}; }

// A process's handles are bounded only by its memory.
std::optional<std::size_t> openFilesLimitNow() noexcept { return std::nullopt; }

}  // namespace kv::kvpeer
