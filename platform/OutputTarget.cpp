/*
 * Makes output targets: the default-constructed state stands for the null device, and file()
 * clears isNull and stores the path.
 */
#include <utility>

#include "platform/ChildProcess.h"

namespace kv::platform {

OutputTarget OutputTarget::nullDevice() { return OutputTarget(); }

OutputTarget OutputTarget::file(boost::filesystem::path p) {
    OutputTarget t;
    t.isNull = false;
    t.path = std::move(p);
    return t;
}

}  // namespace kv::platform
