#include "tools/kvpeer/system/ProcessRoom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kv::kvpeer {

namespace {

// A small file of /proc or /sys whole; empty when it cannot be read.
std::string readSmallFile(const std::string& name) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 65536) break;
    }
    close(fd);
    return text;
}

std::optional<std::size_t> numberIn(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::size_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return value;
}

// The value after "Key:" in a /proc/PID/status text.
std::optional<std::size_t> statusField(const std::string& status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line(status.data() + at, end - at);
        if (line.substr(0, key.size()) == key) return numberIn(line.substr(key.size()));
        at = end + 1;
    }
    return std::nullopt;
}

// The threads whose real user is `uid`: what RLIMIT_NPROC counts.
std::size_t threadsOfUser(uid_t uid) {
    std::size_t threads = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string status = readSmallFile(std::string("/proc/") + entry->d_name + "/status");
        const std::optional<std::size_t> real = statusField(status, "Uid:");
        if (!real || *real != uid) continue;
        threads += statusField(status, "Threads:").value_or(1);
    }
    closedir(proc);
    return threads;
}

// Every pids cgroup from KvPeer's own up to the root that has a maximum: cgroup v2 ("0::PATH")
// under /sys/fs/cgroup or its unified mount, v1 ("N:pids:PATH") under /sys/fs/cgroup/pids.
void addCgroupLimits(std::vector<ProcessLimit>& limits) {
    const std::string groups = readSmallFile("/proc/self/cgroup");
    std::size_t at = 0;
    while (at < groups.size()) {
        const std::size_t end = std::min(groups.find('\n', at), groups.size());
        const std::string line = groups.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        std::vector<std::string> roots;
        if (controllers.empty()) {
            roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        } else if (("," + controllers + ",").find(",pids,") != std::string::npos) {
            roots = {"/sys/fs/cgroup/pids"};
        } else {
            continue;
        }
        for (const std::string& root : roots) {
            for (std::string group = path;;) {
                const std::string folder = root + (group == "/" ? std::string() : group);
                const std::optional<std::size_t> max =
                    numberIn(readSmallFile(folder + "/pids.max"));
                const std::optional<std::size_t> current =
                    numberIn(readSmallFile(folder + "/pids.current"));
                // "max" reads as no number: that group sets no limit.
                if (max && current) limits.push_back({"the pids cgroup", *max, *current});
                if (group.empty() || group == "/") break;
                const std::size_t slash = group.rfind('/');
                group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
            }
        }
    }
}

}  // namespace

ProcessRoom processRoomNow() noexcept {
    ProcessRoom room;
    try {
        rlimit nproc{};
        // Root's own processes are not held to RLIMIT_NPROC.
        if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 &&
            nproc.rlim_cur != RLIM_INFINITY) {
            room.limits.push_back({"RLIMIT_NPROC", static_cast<std::size_t>(nproc.rlim_cur),
                                   threadsOfUser(getuid())});
        }
        addCgroupLimits(room.limits);
        // Every thread of the system holds a process number; /proc/loadavg counts them
        // ("0.10 0.20 0.30 2/372 4711").
        const std::optional<std::size_t> pidMax =
            numberIn(readSmallFile("/proc/sys/kernel/pid_max"));
        const std::string load = readSmallFile("/proc/loadavg");
        const std::size_t slash = load.find('/');
        const std::optional<std::size_t> threads =
            slash == std::string::npos ? std::nullopt
                                       : numberIn(std::string_view(load).substr(slash + 1));
        if (pidMax && threads) room.limits.push_back({"free process numbers", *pidMax, *threads});
    } catch (...) {
        // What could be read stays; a limit that could not be is left out.
    }
    return room;
}

std::optional<std::size_t> openFilesLimitNow() noexcept {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace kv::kvpeer
