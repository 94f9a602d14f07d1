#pragma once
// The profile KvPeer hands the runner instead of the user's when a control needs one: only the
// chosen tasks (--select, --exclude, --rerun-failed), and for the controls the runner cannot
// give (Slurm, job slots, time limits, retries, standard error), every task starting the
// launcher (KvLaunch) with its options, the real tool and the task's own arguments. The runner
// itself is not changed: it starts the launcher as it would start the tool.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/ProfileDom.h"
#include "tools/launcher/LaunchCommand.h"

namespace kv::kvpeer {

struct ProfilePlan {
    // The launcher every task starts (absolute: the runner starts it for every task); absent:
    // the tasks keep their tools.
    std::optional<boost::filesystem::path> launcher;
    // The launcher's options for every task; each task's position and, with Slurm, its job name
    // (its id) are added, and its command is the real tool and its Params.
    launch::LaunchCommand launch;
    // Whether the task at each position (from 0, in document order) goes to the runner; empty:
    // every task does.
    std::vector<bool> chosen;
};

// The text of the profile that runs the tasks of `profile` (as KvPeer read it,
// readProfileTasks) as `plan` says.
// What changes: the Task elements not chosen are left out. With a launcher, the rest is walked as
// the runner walks it (profile/ProfileSchema.h) up to its first problem: every Tool gets the
// launcher's path; every Task gets Params that start the real tool (made absolute against
// `base`, the runner's current directory) with the launcher's options before it and its own
// Params after it; a relative WorkingDir is made absolute against `base`. Everything else stays
// as written, ids, captions, OutputDir and the suffix among it, and the first problem with all
// that follows it, so that reports and output files are the same and a profile the runner
// refuses is refused alike.
// It is written from the parse itself, never through the reader's tree, and escapes what the
// reader would read otherwise, so that the runner reads every name and value as KvPeer did.
std::string deriveProfile(const ProfileDom& profile, const boost::filesystem::path& base,
                          const ProfilePlan& plan);

// The derived profile cut for runners of parts of it: a part's profile is `head`, the elements
// of its tasks in the order they are to run, then `tail`. Made in one pass, so that a slice's
// profile costs only its own tasks.
struct SlicedProfile {
    std::string head;
    std::vector<std::string> tasks;  // each chosen task's element, by its place among them
    std::string tail;

    // The profile of the tasks at `places` (among the chosen, from 0).
    std::string text(const std::vector<std::size_t>& places) const;
};

// deriveProfile's profile, cut; nullopt when the runner would not take every chosen task of it
// (it refuses the profile, or stops at a task): one runner then runs the whole of it, and
// refuses it as the user's.
std::optional<SlicedProfile> deriveSlicedProfile(const ProfileDom& profile,
                                                 const boost::filesystem::path& base,
                                                 const ProfilePlan& plan);

// Splits `text` into words by the shell's rules, without a shell: blanks, tabs and newlines
// separate words; single quotes keep everything literal; within double quotes a backslash
// escapes only $ ` " \ and a newline; outside quotes a backslash keeps the next character
// literal. Nothing is expanded. Throws std::invalid_argument on an unterminated quote or a
// trailing backslash.
std::vector<std::string> splitShellWords(std::string_view text);

}  // namespace kv::kvpeer
