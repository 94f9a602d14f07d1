#include "support/posix/Processes.h"

#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "support/Platform.h"

namespace kv::test {

pid_t pidFrom(const fs::path& file) {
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
        if (pid > 0 && !processGone(pid)) ::kill(pid, SIGKILL);
    }
}

pid_t KilledAtEnd::add(pid_t pid) {
    pids.push_back(pid);
    return pid;
}

}  // namespace kv::test
