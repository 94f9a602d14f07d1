/*
 * Reads process ids from files that helpers write, and kills registered processes when a test's
 * scope ends.
 */
#include "support/posix/Processes.h"

#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <exception>
#include <string>

#include "support/Platform.h"

namespace kv::test {

pid_t pidFrom(const fs::path& file) {
    // The file can exist before its content does, so an empty one is waited out.
    if (!waitFor([&] { return fs::exists(file) && !readFile(file).empty(); })) return 0;
    return static_cast<pid_t>(std::stol(readFile(file)));
}

KilledAtEnd::~KilledAtEnd() {
    for (const pid_t pid : pids) {
        // kill() takes 0 and negative numbers as process groups, and pidFrom returns 0 on failure.
        if (pid > 0 && !processGone(pid)) ::kill(pid, SIGKILL);
    }
}

pid_t KilledAtEnd::add(pid_t pid) {
    pids.push_back(pid);
    return pid;
}

}  // namespace kv::test
