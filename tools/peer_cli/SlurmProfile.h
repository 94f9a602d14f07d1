#pragma once
// Running a profile's tasks as Slurm job steps: the profile KvPeer hands the runner instead of
// the user's, in which every task starts the launcher (KvSlurmLaunch) with the real tool and the
// task's own arguments. The runner itself is not changed: it starts the launcher as it would
// start the tool, and the launcher runs the tool through srun.

#include <boost/filesystem/path.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::peercli {

// The launcher's arguments, in the order the runner's command line gives them:
//   [--job-name=NAME] [--srun-arg=WORD]... -- TOOL TASK-ARGUMENTS... CAPTION
// Everything after "--" is the command that srun runs, exactly as the tool would have got it.
inline constexpr std::string_view kLaunchJobName = "--job-name=";
inline constexpr std::string_view kLaunchSrunArg = "--srun-arg=";
inline constexpr std::string_view kLaunchEnd = "--";

struct SlurmLaunch {
    boost::filesystem::path launcher;      // absolute: the runner starts it for every task
    std::vector<std::string> srunOptions;  // passed to srun before the command, in order
};

// The text of the profile that runs the tasks of the profile at `profilePath` through
// `launch.launcher`, or nothing when the file cannot be read as XML (the runner is then given
// the user's profile and reports the problem itself).
// What changes: every Tool whose Path exists gets the launcher's path; every Task whose tool is
// such a tool and which has Params and Id gets Params that start the real tool (made absolute
// against `base`, the runner's current directory) with the launcher's options before it and its
// own Params after it; an existing relative WorkingDir is made absolute against `base`.
// Everything else stays as written, ids, captions, OutputDir and the suffix among it, so that
// reports and output files are the same and a profile the runner refuses is refused alike.
std::optional<std::string> deriveSlurmProfile(const std::string& profilePath,
                                              const boost::filesystem::path& base,
                                              const SlurmLaunch& launch);

// Splits `text` into words by the shell's rules, without a shell: blanks, tabs and newlines
// separate words; single quotes keep everything literal; within double quotes a backslash
// escapes only $ ` " \ and a newline; outside quotes a backslash keeps the next character
// literal. Nothing is expanded. Throws std::invalid_argument on an unterminated quote or a
// trailing backslash.
std::vector<std::string> splitShellWords(std::string_view text);

}  // namespace kv::peercli
