#include "tools/kvpeer/system/Litter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <stdexcept>

#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// Where shm_open keeps its objects on Linux; elsewhere nothing is listed.
const char* const kShmFolder = "/dev/shm";

// A flock lock belongs to the open file description: it is released when the last descriptor
// of it closes, also when its process is killed, and a process of any PID namespace that
// shares the file sees it.
bool lock(int fd, int how) noexcept {
    int result;
    do {
        result = ::flock(fd, how);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

RunLock::RunLock(const std::string& instance) : file(segmentFile(lockFileName(instance))) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the lock file " + file.string());
    // Another run may hold it for a moment, to tell whether it was abandoned.
    const char written[] = "KvPeer\n";
    if (!lock(fd, LOCK_EX) || ::write(fd, written, sizeof written - 1) != sizeof written - 1) {
        ::unlink(file.c_str());
        ::close(fd);
        throw std::runtime_error("cannot create the lock file " + file.string());
    }
    handle = fd;
}

RunLock::~RunLock() {
    ::unlink(file.c_str());
    ::close(static_cast<int>(handle));
}

bool removeAbandoned(const fs::path& file, const std::function<void()>& removeHeld) noexcept {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held {};
    struct stat named {};
    // Still the file of that name once locked (not one that another run removed meanwhile),
    // and written by an owner that had the lock.
    const bool abandoned = lock(fd, LOCK_EX | LOCK_NB) && ::fstat(fd, &held) == 0 &&
                           S_ISREG(held.st_mode) && held.st_size != 0 &&
                           ::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                           named.st_ino == held.st_ino;
    if (abandoned) {
        try {
            removeHeld();
            ::unlink(file.c_str());
        } catch (...) {
            // The file stays with what it vouches for, for a later run to try again.
        }
    }
    ::close(fd);
    return abandoned;
}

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
