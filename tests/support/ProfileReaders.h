#pragma once
// The runner's loader against KvPeer's reading of the same profile file, and the runner's
// loader of the profile KvPeer derives from it: what the first difference is, or nothing when
// they agree. Shared by the tests of tricky profiles and the differential fuzz target.
//
// Agreeing is: KvPeer cannot read a profile exactly when the reader refused it, with the same
// message; else its parse is the runner's tree node for node, its first problem the one whose
// words the runner gave (a path the runner could not look at being one KvPeer takes as not
// there), and a profile the runner took gives KvPeer the runner's tasks and settings. The
// profile derived with every task and no launcher loads to the same message, settings and tasks
// as the user's; derived with a launcher, to the same message or, for a profile the runner
// took, the same tasks, each starting the launcher with the task's own Params last; and it is
// cut for slices exactly when the runner takes it, the slices' profile of every task loading
// as the whole does.

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/PathText.h"
#include "profile/ProfileLoader.h"
#include "runner/TaskRunner.h"
#include "support/DomTree.h"
#include "tools/kvpeer/launch/LaunchProfile.h"
#include "tools/kvpeer/profile/ProfileTasks.h"

namespace kv::test {

// What the runner's loader made of a profile file.
struct RunnerLoad {
    TaskRunner runner{nullptr};
    std::string message;           // empty: taken
    bool filesystemError = false;  // a path could not be looked at (a name too long)
};

inline void loadInRunner(RunnerLoad& load, const std::string& path) {
    try {
        load.runner.loadProfile(path);
    } catch (const boost::filesystem::filesystem_error& e) {
        load.filesystemError = true;
        load.message = e.what();
    } catch (const std::exception& e) {
        load.message = e.what();
        // A refusal always has words.
        if (load.message.empty()) load.message = "(a refusal without words)";
    }
}

inline std::string differ(const std::string& what, const std::string& runner,
                          const std::string& peer) {
    return what + "\n  runner: " + runner + "\n  KvPeer: " + peer;
}

// The tasks and settings of two loads; empty when the same. `launcher`: the second load's
// tasks start it, with the first's Params last.
inline std::string loadsDiffer(const TaskRunner& a, const TaskRunner& b,
                               const std::optional<boost::filesystem::path>& launcher) {
    if (a.stdoutFilenameSuffix != b.stdoutFilenameSuffix) {
        return differ("the suffix", a.stdoutFilenameSuffix, b.stdoutFilenameSuffix);
    }
    if (a.outputDir != b.outputDir) {
        return differ("the output directory", a.outputDir.string(), b.outputDir.string());
    }
    if (a.pendingTasks.size() != b.pendingTasks.size()) {
        return differ("the number of tasks", std::to_string(a.pendingTasks.size()),
                      std::to_string(b.pendingTasks.size()));
    }
    auto other = b.pendingTasks.begin();
    for (const auto& task : a.pendingTasks) {
        const Task& derived = **other++;
        if (task->id != derived.id) return differ("a task's id", task->id, derived.id);
        if (task->caption != derived.caption) {
            return differ("a task's caption", task->caption, derived.caption);
        }
        const auto tool = launcher ? *launcher : task->executablePath;
        if (tool != derived.executablePath) {
            return differ("a task's tool", tool.string(), derived.executablePath.string());
        }
        const bool sameParams =
            launcher ? derived.params.size() > task->params.size() &&
                           derived.params.compare(derived.params.size() - task->params.size() - 1,
                                                  std::string::npos, " " + task->params) == 0
                     : derived.params == task->params;
        if (!sameParams) return differ("a task's Params", task->params, derived.params);
    }
    return {};
}

// The runner's loader of the profile at `path` against KvPeer's reading of it.
inline std::string readersDiffer(const std::string& path) {
    RunnerLoad load;
    loadInRunner(load, path);
    const kvpeer::ProfileTasks peer = kvpeer::readProfileTasks(path);
    if (!peer.dom) {
        if (load.message != peer.readError) {
            return differ("reading the XML", load.message, peer.readError);
        }
        return {};
    }
    if (domTree(*peer.dom) != load.runner.profileTree) {
        return differ("the parse", "the reader's tree", "another tree");
    }
    const auto problem = kvpeer::profileProblem(peer);
    using Kind = schema::ProfileProblem::Kind;
    if (load.filesystemError) {
        // KvPeer takes such a path as one that does not exist.
        if (!problem ||
            (problem->kind != Kind::NoSuchProgram && problem->kind != Kind::NoSuchWorkingDir)) {
            return differ("a path the runner could not look at", load.message,
                          problem ? loaderMessage(*problem) : "no problem");
        }
        return {};
    }
    // The runner's words reach its line through what(), a C string: a NUL in a value (&#0;)
    // ends them there.
    const std::string peerMessage =
        problem ? std::string(std::runtime_error(loaderMessage(*problem)).what()) : "";
    if (load.message != peerMessage) return differ("the first problem", load.message, peerMessage);
    if (problem) return {};

    const TaskRunner& runner = load.runner;
    if (!peer.readable) return differ("a profile the runner took", "taken", peer.readError);
    if (peer.suffix != runner.stdoutFilenameSuffix) {
        return differ("the suffix", runner.stdoutFilenameSuffix, peer.suffix);
    }
    if (platform::pathFromText(peer.outputDir) != runner.outputDir) {
        return differ("the output directory", runner.outputDir.string(), peer.outputDir);
    }
    if (peer.tasks.size() != runner.pendingTasks.size()) {
        return differ("the number of tasks", std::to_string(runner.pendingTasks.size()),
                      std::to_string(peer.tasks.size()));
    }
    auto task = runner.pendingTasks.begin();
    for (const auto& peerTask : peer.tasks) {
        const Task& runnerTask = **task++;
        if (peerTask.id != runnerTask.id) return differ("a task's id", runnerTask.id, peerTask.id);
        if (peerTask.caption != runnerTask.caption) {
            return differ("a task's caption", runnerTask.caption, peerTask.caption);
        }
        const auto tool = runner.tools.find(peerTask.tool);
        if (tool == runner.tools.end() || tool->second != runnerTask.executablePath) {
            return differ("a task's tool", runnerTask.executablePath.string(), peerTask.tool);
        }
    }
    return {};
}

// The runner's loader of the profile at `path` against its loader of the profile KvPeer derives
// from it (written to `derivedPath`), relative paths taken against the current directory:
// without a launcher, and with `launcher` (an existing file, by an absolute path) when given.
inline std::string derivedDiffers(const std::string& path, const std::string& derivedPath,
                                  const std::optional<boost::filesystem::path>& launcher) {
    namespace fs = boost::filesystem;
    const kvpeer::ProfileTasks peer = kvpeer::readProfileTasks(path);
    if (!peer.dom) return {};
    RunnerLoad original;
    loadInRunner(original, path);
    // Looking at a path failed otherwise than "not found": not a case of the derived profile.
    if (original.filesystemError) return {};
    for (const bool withLauncher : {false, true}) {
        if (withLauncher && !launcher) continue;
        kvpeer::ProfilePlan plan;
        if (withLauncher) plan.launcher = launcher;
        {
            fs::ofstream file(fs::path(derivedPath), std::ios::binary | std::ios::trunc);
            file << kvpeer::deriveProfile(*peer.dom, fs::current_path(), plan);
        }
        RunnerLoad derived;
        loadInRunner(derived, derivedPath);
        const std::string which =
            withLauncher ? "the derived profile with a launcher" : "the derived profile";
        if (derived.message != original.message) {
            return differ(which + ": the load", original.message, derived.message);
        }
        if (!original.message.empty()) continue;
        // With a launcher the working directory is made absolute.
        const fs::path& workingDir = original.runner.workingDir;
        const fs::path expected = !withLauncher || workingDir.is_absolute()
                                      ? workingDir
                                      : fs::current_path() / workingDir;
        if (derived.runner.workingDir != expected) {
            return differ(which + ": the working directory", expected.string(),
                          derived.runner.workingDir.string());
        }
        const std::string tasks =
            loadsDiffer(original.runner, derived.runner, withLauncher ? launcher : std::nullopt);
        if (!tasks.empty()) return which + ": " + tasks;
    }
    if (!launcher) return {};
    // Cut for slices: exactly when the runner takes every task, and all of them in their
    // order load as the whole derived profile does.
    kvpeer::ProfilePlan plan;
    plan.launcher = launcher;
    const auto sliced = kvpeer::deriveSlicedProfile(*peer.dom, fs::current_path(), plan);
    if (sliced.has_value() != original.message.empty()) {
        return differ("whether the derived profile is cut for slices",
                      original.message.empty() ? "taken" : original.message,
                      sliced ? "cut" : "not cut");
    }
    if (!sliced) return {};
    std::vector<std::size_t> every(sliced->tasks.size());
    for (std::size_t place = 0; place < every.size(); ++place) every[place] = place;
    {
        fs::ofstream file(fs::path(derivedPath), std::ios::binary | std::ios::trunc);
        file << sliced->text(every);
    }
    RunnerLoad whole;
    loadInRunner(whole, derivedPath);
    if (!whole.message.empty()) return differ("the slices' profile", "taken", whole.message);
    const std::string tasks = loadsDiffer(original.runner, whole.runner, launcher);
    if (!tasks.empty()) return "the slices' profile: " + tasks;
    return {};
}

}  // namespace kv::test
