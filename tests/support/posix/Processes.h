#pragma once
// Processes that a test's programs started (POSIX): their pids from the files they wrote, and
// what a failed test would leave behind.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/TestSupport.h"

namespace kv::test {

// The pid a helper wrote to `file` (kvh_task --pid), once it is there; 0 if it never comes.
pid_t pidFrom(const fs::path& file);

// The runner started in `cwd` with `args` and its standard streams as `in`, `out` and `err`.
platform::ChildProcess startRunner(const std::vector<std::string>& args, const fs::path& cwd,
                                   platform::StreamTarget in, platform::StreamTarget out,
                                   platform::StreamTarget err);

// Kills, when it goes, each process given to it that is still there: what a failed test would
// otherwise leave behind.
class KilledAtEnd {
  public:
    KilledAtEnd() = default;
    ~KilledAtEnd();
    KilledAtEnd(const KilledAtEnd&) = delete;
    KilledAtEnd& operator=(const KilledAtEnd&) = delete;

    // Returns `pid`.
    pid_t add(pid_t pid);

  private:
    std::vector<pid_t> pids;
};

}  // namespace kv::test
