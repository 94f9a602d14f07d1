/*
 * Makes stream targets by kind. Only file() stores a path, and nothing is opened here, so an
 * unusable path has no effect until a process is started.
 */
#include <utility>

#include "platform/ChildProcess.h"

namespace kv::platform {

StreamTarget StreamTarget::none() { return StreamTarget(Kind::None); }

StreamTarget StreamTarget::nullDevice() { return StreamTarget(Kind::NullDevice); }

StreamTarget StreamTarget::file(boost::filesystem::path p) {
    StreamTarget t(Kind::File);
    t.path = std::move(p);
    return t;
}

StreamTarget StreamTarget::inherit() { return StreamTarget(Kind::Inherit); }

StreamTarget StreamTarget::closed() { return StreamTarget(Kind::Closed); }

}  // namespace kv::platform
