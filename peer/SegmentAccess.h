#pragma once
// Who may open the segments the peer creates: only their owner. The relayed text and the
// reports of a run are nobody else's business. peer/posix/ and peer/windows/ hold the two
// implementations; the build picks one.

#include <boost/interprocess/permissions.hpp>

namespace kv::peer {

// POSIX: mode 0600, set after the creation, so that the umask does not matter. Windows: a
// security descriptor whose owner and only access entry (a protected DACL: nothing inherited from
// the folder) are the process token's user. Throws std::system_error when the token cannot be
// read.
boost::interprocess::permissions ownerOnlyAccess();

}  // namespace kv::peer
