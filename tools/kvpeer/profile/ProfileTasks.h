#pragma once
// What KvPeer needs to know of a profile: its tasks' ids and captions, so that it can show a
// caption with each report and tell when every task that can be reported has been; where their
// output goes; and enough of the rest to say what a profile the runner refused is about.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "profile/ProfileDom.h"
#include "profile/ProfileSchema.h"
#include "tools/kvpeer/system/FileTail.h"

namespace kv::kvpeer {

struct ProfileTask {
    std::string id;  // empty: the runner never reports the task
    std::string caption;
    std::string tool;  // the name of its tool
};

// The positions of tasks by id, each given out once, in profile order: how reports, which name a
// task by its id alone, find their tasks. Looking an id up and counting take the same time
// whatever the number of tasks.
class TaskIdIndex {
  public:
    TaskIdIndex() = default;
    explicit TaskIdIndex(const std::vector<ProfileTask>& tasks) { extend(tasks); }
    // Indexes the tasks of `tasks` past the ones indexed already (those stay as they were).
    void extend(const std::vector<ProfileTask>& tasks);
    // The position (from 0) of the first task with `id` not taken yet, which is then taken;
    // nullopt when none is left. An empty id takes the tasks without an id, as a scan by
    // equal ids would.
    std::optional<std::size_t> take(const std::string& id);
    // Takes the task at `position` when it has `id` (its tasks' id) and is not taken yet.
    bool takeAt(std::size_t position, const std::string& id);
    bool taken(std::size_t position) const { return isTaken[position]; }
    std::size_t indexed() const noexcept { return isTaken.size(); }
    std::size_t withId() const noexcept { return idCount; }

  private:
    struct Chain {
        std::size_t first;  // the first position with the id not taken yet
        std::size_t last;
    };
    std::unordered_map<std::string, Chain> chains;
    std::vector<std::size_t> nextSame;  // the next position with the same id; npos: none
    std::vector<bool> isTaken;
    std::size_t idCount = 0;
};

struct ProfileTasks {
    bool readable = false;  // false: the profile could not be read (the runner will say why)
    // The profile as the runner's reader parses what it sees, once it parsed (null when it
    // could not be read or parsed; `readError` says why): the parse kept as it is, which costs
    // little more than the text, where the reader's tree costs many times more. Whatever else
    // KvPeer derives from the profile reads it.
    std::shared_ptr<const ProfileDom> dom;
    std::string readError;
    // "sha1:" and the hexadecimal SHA-1 of the profile's bytes (profileDigest), when it is a
    // regular file KvPeer could read; nullopt for a pipe, which only its reader sees.
    std::optional<std::string> digest;
    std::vector<ProfileTask> tasks;
    std::string outputDir;
    std::string suffix;  // empty: the tasks' output is discarded
    // The output folder as it was when the run began (keepOutputFolder), the only way the
    // reports read the tasks' output; null before, or when the output is discarded.
    std::shared_ptr<const OutputFolder> outputFolder;

    // These and match() keep an index of `tasks` that follows tasks added at the end; a task
    // changed in place once one of them was called is not seen.
    std::size_t reportable() const { return ids().withId(); }
    std::size_t withoutId() const { return tasks.size() - reportable(); }
    // The position (from 0) of the first task with `id` that has not been matched yet, which
    // is then matched; nullopt when none is left.
    std::optional<std::size_t> match(const std::string& id);
    // Matches the task at `position` (from 0), when it is there, has `id` and is not matched
    // yet: a report of a runner that ran a known part of the profile names its task so.
    bool matchAt(std::size_t position, const std::string& id);
    // The positions of the tasks with an id not matched yet, in profile order.
    std::vector<std::size_t> unmatched() const;
    // Keeps only the tasks `chosen` says (by position; empty: every task), and returns the
    // positions, from 1, that the kept tasks have in the whole profile.
    std::vector<std::size_t> keepChosen(const std::vector<bool>& chosen);
    // The file the runner sends the output of the task at `position` to, as the runner names
    // it (relative paths against the runner's current directory, which is KvPeer's); empty
    // when its output is discarded.
    boost::filesystem::path outputFile(std::size_t position) const;
    // Opens the output folder now, right before the run, and keeps it in `outputFolder`.
    void keepOutputFolder();

    // One line each for what makes a run lose reports or output without a word: the output
    // directory missing while a suffix is set, two tasks sharing a non-empty id, an id that
    // cannot be a file name here, an output name that is a link (the runner does not write
    // through one).
    std::vector<std::string> warnings() const;

  private:
    const TaskIdIndex& ids() const;
    mutable TaskIdIndex index;
};

// KvPeer's one reading of a profile: its bytes read once, for the digest and for the runner's
// guard against deep nesting and the parse, then the Task elements of the project in document
// order, as the runner takes them. Never throws: a profile that cannot be read gives `readable`
// false and no tasks.
ProfileTasks readProfileTasks(const std::string& path);

// "sha1:" and the hexadecimal SHA-1 of the bytes of `text`: what the JSON summary records of the
// profile, so that a later --rerun-failed can tell a report of another profile (or of an edited
// one) from its own. Not a guard against a forged report.
std::string profileDigest(const std::string& text);

// The first problem the runner's loader stops at in `profile` (the schema's walk, its paths
// looked at now, an error taken as "does not exist"); nullopt when there is none or when the
// profile could not be read at all (`readError` says why).
std::optional<schema::ProfileProblem> profileProblem(const ProfileTasks& profile);

// After the runner refused the profile at `path`: what its message is about (a task by position
// and id, a tool, the working directory), as far as KvPeer can tell by the runner's own checks,
// and the directory relative paths were taken against. One line, without a line end.
std::string explainProfileFailure(const ProfileTasks& profile, const std::string& path,
                                  bool profileMissing);

// After the runner failed to start a task: which task (the first whose tool KvPeer cannot
// execute, else the first task, which a fault common to all stops first) and the working
// directory it was to start in. One line, without a line end.
std::string explainTaskExecutionFailure(const ProfileTasks& profile);

}  // namespace kv::kvpeer
