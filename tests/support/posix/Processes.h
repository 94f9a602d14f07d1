#pragma once
// Processes that a test's programs started (POSIX): their pids from the files they wrote, and
// what a failed test would leave behind.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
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

// Whether a process whose command line holds `text` (its words joined by blanks) is left.
bool processLeft(const std::string& text);

// The processes below `root` (its children, theirs, and so on), from /proc.
struct ProcessCount {
    std::size_t notEnded = 0;  // not zombies
    std::size_t all = 0;       // zombies not yet reaped among them
};
ProcessCount descendantsOf(pid_t root);

// Samples descendantsOf(root) on a thread of its own, over and over, until stopped or
// destroyed: the most processes seen at once. A process that lives less than a sample may be
// missed, so a peak is at least what the samples saw.
class DescendantPeaks {
  public:
    explicit DescendantPeaks(pid_t root);
    ~DescendantPeaks();
    DescendantPeaks(const DescendantPeaks&) = delete;
    DescendantPeaks& operator=(const DescendantPeaks&) = delete;

    // Stops sampling; returns the peaks and how many samples saw a process below the root.
    ProcessCount stop();
    std::size_t samplesWithProcesses() const noexcept { return busySamples; }

  private:
    pid_t root;
    std::atomic<bool> stopping{false};
    ProcessCount peak;
    std::size_t busySamples = 0;
    std::thread sampler;
};

}  // namespace kv::test
