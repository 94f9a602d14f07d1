#pragma once
// KvPeer's command line.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/kvpeer/system/ProcessRoom.h"

namespace kv::kvpeer {

struct Options {
    std::string profile = "KvProfile.xml";
    std::optional<std::string> instance;  // a fresh name is picked when absent
    std::optional<std::string> runner;    // the KvTaskRunner beside KvPeer when absent
    std::optional<std::string> textFile;  // "-" is standard input
    std::optional<std::string> jsonFile;
    std::optional<std::string> junitFile;
    std::optional<std::string> traceFile;  // trace events, for a trace viewer
    std::optional<std::string> htmlFile;   // a self-contained page
    // Present: every task runs as a Slurm job step, with these options for srun.
    std::optional<std::vector<std::string>> slurm;
    bool noStatus = false;  // no live status line, even on a terminal
    bool list = false;      // list the tasks that would run, and run nothing
    // ECMAScript expressions searched for in the tasks' ids; each repeatable.
    std::vector<std::string> select;
    std::vector<std::string> exclude;
    std::optional<std::string> rerunFailed;    // an earlier run's JSON report
    bool stopOnFailure = false;                // the first failed report ends the run
    std::size_t jobs = 0;                      // tasks running their tools at once; 0: every task
    std::string jobsOption = "-j";             // as it was typed: "-j" or "--jobs"
    std::optional<double> taskTimeoutSeconds;  // for each task's attempt; absent: no limit
    unsigned retries = 0;                      // further attempts of a failing task
    bool captureStderr = false;  // a task's standard error goes into its output file too
    // Lines of a failed task's output file shown after its report line; 0: none.
    std::size_t outputOnFailure = 0;
    std::optional<double> timeoutSeconds;  // for the whole run; absent: no limit
    double graceSeconds = 10;              // after a stop request, before the run is killed
    double progressEverySeconds = 30;      // off a terminal; 0: no progress lines
    bool help = false;
    bool version = false;
};

// A command line KvPeer cannot use; the message says why.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Options may stand before or after the profile;
// "--name VALUE" and "--name=VALUE" are both accepted (an optional value only in the second
// form), and "--" ends the options. Throws UsageError.
Options parseOptions(const std::vector<std::string>& args);

// Throws UsageError when a report file (--json, --junit, --trace, --html) is the profile, the
// --text file or another report file: the same name or, through links, the same file. Reading the
// profile and then writing a report over it would destroy it.
void checkReportFiles(const Options& options);

// Throws UsageError when -j N cannot run here: when the 2N + 64 processes a run with N job slots
// may hold (runProcessesUnderJobs) exceed `room`, the room for processes of this moment, or when
// `openFiles`, the most descriptors a process may open (absent: no limit), is below what KvPeer
// and each launcher hold under -j. The message names the -j values that fit.
void checkJobsFit(const Options& options, const ProcessRoom& room,
                  std::optional<std::size_t> openFiles);

// The first option given that needs the launcher (--slurm, -j, --task-timeout, --retries,
// --capture-stderr), as the user would name it; nullptr when none is given.
const char* optionNeedingLauncher(const Options& options);

// The text of --help.
std::string helpText();

// The line of --version: "KvPeer 1.0.0".
std::string versionText();

}  // namespace kv::kvpeer
