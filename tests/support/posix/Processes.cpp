/*
 * Finds processes through pid files and /proc, counts those below a root and kills what is left at
 * a scope's end. Processes may end while /proc is being read, so entries whose files cannot be
 * read are skipped. descendantsOf first builds a table of parents, then climbs it; DescendantPeaks
 * repeats that on a thread of its own, whose results are settled once stop() has joined it.
 */
#include "support/posix/Processes.h"

#include <signal.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "support/Platform.h"

namespace kv::test {

pid_t pidFrom(const fs::path& file) {
    // A file can exist before its pid is written, and stol throws on empty text, so both
    // conditions are awaited.
    if (!waitFor([&] { return fs::exists(file) && !readFile(file).empty(); })) return 0;
    return static_cast<pid_t>(std::stol(readFile(file)));
}

platform::ChildProcess startRunner(const std::vector<std::string>& args, const fs::path& cwd,
                                   platform::StreamTarget in, platform::StreamTarget out,
                                   platform::StreamTarget err) {
    platform::LaunchOptions options;
    options.startDir = cwd;
    options.in = std::move(in);
    options.out = std::move(out);
    options.err = std::move(err);
    return platform::ChildProcess(programPath("KvTaskRunner"), args, options);
}

KilledAtEnd::~KilledAtEnd() {
    for (const pid_t pid : pids) {
        // The 0 that pidFrom returns on a timeout must not reach kill, where it means the caller's
        // whole process group.
        if (pid > 0 && !processGone(pid)) ::kill(pid, SIGKILL);
    }
}

pid_t KilledAtEnd::add(pid_t pid) {
    pids.push_back(pid);
    return pid;
}

bool processLeft(const std::string& text) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string cmdline;
        try {
            cmdline = readFile(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // In cmdline a NUL ends each argument, so a text of several words matches only after this.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (contains(cmdline, text)) return true;
    }
    return false;
}

ProcessCount descendantsOf(pid_t root) {
    struct Entry {
        pid_t parent = 0;
        bool zombie = false;
    };
    std::map<pid_t, Entry> table;
    boost::system::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = readFile(it->path() / "stat");
        } catch (const std::exception&) {
            continue;  // ended meanwhile
        }
        // "PID (NAME) STATE PARENT ...": the name may hold anything, even ") ".
        std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
        char state = 0;
        pid_t parent = 0;
        if (!(fields >> state >> parent)) continue;
        table[static_cast<pid_t>(std::stol(name))] = {parent, state == 'Z'};
    }
    ProcessCount count;
    for (const auto& [pid, entry] : table) {
        pid_t up = entry.parent;
        // With root 10, process 20 under it and 30 under 20, the climb from 30 goes 20, 10 and
        // stops. A parent not in the table gives 0; the cap ends a climb round a loop, which pids
        // reused during the scan could form.
        for (int depth = 0; up > 1 && up != root && depth < 64; ++depth) {
            const auto parent = table.find(up);
            up = parent == table.end() ? 0 : parent->second.parent;
        }
        if (up != root || pid == root) continue;
        ++count.all;
        if (!entry.zombie) ++count.notEnded;
    }
    return count;
}

DescendantPeaks::DescendantPeaks(pid_t process) : root(process) {
    sampler = std::thread([this] {
        while (!stopping.load()) {
            const ProcessCount now = descendantsOf(root);
            peak.notEnded = std::max(peak.notEnded, now.notEnded);
            peak.all = std::max(peak.all, now.all);
            if (now.all != 0) ++busySamples;
        }
    });
}

DescendantPeaks::~DescendantPeaks() { stop(); }

ProcessCount DescendantPeaks::stop() {
    stopping = true;
    // Once stop() has joined the thread it is no longer joinable, so the destructor can call
    // stop() again.
    if (sampler.joinable()) sampler.join();
    return peak;
}

}  // namespace kv::test
