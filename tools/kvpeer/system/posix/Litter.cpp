#include "tools/kvpeer/system/Litter.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// Where shm_open keeps its objects on Linux; elsewhere nothing is listed.
const char* const kShmFolder = "/dev/shm";

}  // namespace

std::vector<std::string> segmentNames() {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator it(kShmFolder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

fs::path segmentFile(const std::string& name) { return fs::path(kShmFolder) / name; }

bool ownedByMe(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool processRunning(unsigned long pid) noexcept {
    if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace kv::kvpeer
