#pragma once
// The launcher's command line, written by KvPeer into a derived profile and read by the launcher
// (KvLaunch), so that its words live in one place:
//   KvLaunch [OPTION]... -- TOOL ARGUMENT...
// Everything after "--" is the task's own command, exactly as the tool would have got it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::launch {

struct LaunchCommand {
    std::size_t position = 0;  // the task's position in the whole profile, from 1; 0: none
    std::string channel;       // the file the launcher appends its events to; empty: none
    // The jobserver the launcher takes its slot from, a FIFO (or a pipe reached as a path) that
    // holds one byte per free slot; empty: no slot is taken.
    std::string slots;
    std::size_t jobs = 0;  // the N of -jN handed with the jobserver to a tool that is make
    std::optional<double> taskTimeout;  // seconds per attempt; absent: no limit
    double grace = 10;                  // after a stop or a time limit, before the kill
    unsigned retries = 0;               // further attempts after a failing one
    bool captureStderr = false;         // the tool's standard error joins its standard output
    bool slurm = false;                 // the tool runs as a Slurm job step through srun
    std::string jobName;                // with slurm: the step's name; empty: srun's default
    std::vector<std::string> srunArgs;  // with slurm: srun's further options, after its own
    std::vector<std::string> command;   // TOOL ARGUMENT...
};

// The words before the command, "--" last: what KvPeer puts before a task's tool.
std::vector<std::string> launchOptionWords(const LaunchCommand& launch);

// Reads the launcher's arguments (after its program name). Throws std::invalid_argument with a
// message when they cannot be used: an unknown option, a bad number, no command.
LaunchCommand parseLaunchArguments(const std::vector<std::string>& args);

// What `KvLaunch --help` prints: what the launcher is, that KvPeer starts it, and its options.
std::string launchHelpText();

// The MAKEFLAGS a tool gets beside a jobserver on descriptors `readFd` and `writeFd`: the words of
// `existing` without its own -j and jobserver words, then "-jN --jobserver-auth=R,W", the form
// that make 4.2 and later read (make 4.3 refuses the fifo: form).
std::string jobserverMakeflags(std::string_view existing, std::size_t jobs, int readFd,
                               int writeFd);

// Seconds as plain decimal text, the form parseLaunchArguments reads back.
std::string secondsText(double seconds);

}  // namespace kv::launch
