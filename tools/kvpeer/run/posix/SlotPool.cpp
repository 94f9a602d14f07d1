#include "tools/kvpeer/run/SlotPool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::kvpeer {

namespace {

// A slot's byte as make writes it.
constexpr char kToken = '+';

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

bool descriptorOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Puts `slots` slots into KvPeer's own pool `fd`, named `name`.
void fillPool(int fd, const std::string& name, std::size_t slots) {
    // A pipe's buffer is a ring of pages, and a page read from in part is not written into
    // again: a byte given back needs room in the last page or a page of its own, so the buffer
    // holds the slots and one page more. Otherwise a launcher giving its slot back would wait
    // for a reader that is waiting for that very slot.
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t needed = slots + static_cast<std::size_t>(page > 0 ? page : 4096);
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size < 0 || static_cast<std::size_t>(size) < needed) {
        if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(needed)) < 0) {
            throw systemError("-j " + std::to_string(slots) + ": cannot make " + name +
                              " hold its slots");
        }
    }
    const std::string tokens(slots, kToken);
    const ssize_t written = ::write(fd, tokens.data(), tokens.size());
    if (written < 0) throw systemError("-j: cannot fill " + name);
    if (static_cast<std::size_t>(written) != tokens.size()) {
        throw std::runtime_error("-j: " + name + " took " + std::to_string(written) + " of " +
                                 std::to_string(slots) + " slots");
    }
}

}  // namespace

bool slotsAvailable() noexcept { return true; }

bool launcherGone(std::int64_t pid) noexcept {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // A launcher orphaned by a runner killed outright is KvPeer's child (its subreaper) until
    // KvPeer reaps it: "Z" in its stat line.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

SlotPool::SlotPool(const boost::filesystem::path& fifo, std::size_t slots) : name(fifo.string()) {
    if (::mkfifo(name.c_str(), 0600) != 0) throw systemError("-j: cannot make " + name);
    // Read and write: the pool never sees an end of file, and a write never blocks or fails
    // for want of a reader.
    fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw systemError("-j: cannot open " + name);
    owned = true;
    try {
        fillPool(fd, name, slots);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

SlotPool::SlotPool(const MakeJobserver& outer) {
    if (!outer.fifo.empty()) {
        name = outer.fifo;
        fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw systemError("the jobserver in MAKEFLAGS, " + name);
        owned = true;
        return;
    }
    if (!descriptorOpen(outer.readFd) || !descriptorOpen(outer.writeFd)) {
        throw std::runtime_error("MAKEFLAGS names a jobserver on descriptors " +
                                 std::to_string(outer.readFd) + "," +
                                 std::to_string(outer.writeFd) +
                                 " that make did not hand on (mark the recipe line with '+')");
    }
    // The launchers are started by the runner, which hands a task no descriptor of its own, so
    // they reach the pipe by its name under /proc; opening it there gives the same pipe.
    name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(outer.readFd);
    fd = outer.writeFd;
}

SlotPool::~SlotPool() {
    // A make's slots would be lost to it for the rest of its run.
    reclaim();
    if (owned && fd >= 0) ::close(fd);
}

void SlotPool::taken(std::int64_t pid) { holders.insert(pid); }

void SlotPool::givenBack(std::int64_t pid) { holders.erase(pid); }

std::size_t SlotPool::reclaim() noexcept {
    std::vector<std::int64_t> gone;
    for (const std::int64_t pid : holders) {
        if (launcherGone(pid)) gone.push_back(pid);
    }
    for (const std::int64_t pid : gone) {
        holders.erase(pid);
        giveBack();
    }
    return gone.size();
}

void SlotPool::giveBack() noexcept {
    while (::write(fd, &kToken, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace kv::kvpeer
