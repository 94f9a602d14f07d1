#include "peer/SegmentAccess.h"

namespace kv::peer {

boost::interprocess::permissions ownerOnlyAccess() noexcept {
    return boost::interprocess::permissions();
}

}  // namespace kv::peer
