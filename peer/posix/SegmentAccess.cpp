#include "peer/SegmentAccess.h"

#include <sys/stat.h>

namespace kv::peer {

// The library sets the mode with fchmod right after shm_open, so the umask cannot widen or
// narrow it.
boost::interprocess::permissions ownerOnlyAccess() {
    return boost::interprocess::permissions(S_IRUSR | S_IWUSR);
}

}  // namespace kv::peer
