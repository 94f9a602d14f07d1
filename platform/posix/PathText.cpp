/*
 * Text and paths convert without re-encoding, as POSIX paths are plain bytes; pathText therefore
 * ignores its flag.
 */
#include "platform/PathText.h"

namespace kv::platform {

boost::filesystem::path pathFromText(const std::string& text) {
    return boost::filesystem::path(text);
}

std::string pathText(const boost::filesystem::path& path, bool) { return path.string(); }

boost::filesystem::path argumentPath(int index, char** argv) {
    return boost::filesystem::path(argv[index]);
}

}  // namespace kv::platform
