/*
 * Reads a profile's XML into a plain task list, matches reported ids to those tasks, and puts
 * likely or actual trouble with the profile into words. readProfileTasks fills a ProfileTasks and
 * keeps the parsed tree beside the list, even when the list itself could not be made. Matching
 * goes through TaskIdIndex, which ids() builds on first use and which remembers the tasks already
 * taken; keepChosen throws it away, so the choice of tasks has to be made before matching starts.
 * The explain functions walk the kept tree again with their own visitors to find what stopped the
 * runner.
 */
#include "tools/kvpeer/profile/ProfileTasks.h"

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/PathText.h"
#include "profile/XmlDepth.h"
#include "runner/ControlRecord.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

// Links tasks of equal id into a chain in profile order: nextSame leads from one to the next, and
// the map holds the first and last. For the ids A, B, A the chain of A is {0, 2}, nextSame[0] is
// 2, and the other links are npos. Work starts at the first task not yet indexed, so the taken
// marks of earlier ones survive.
void TaskIdIndex::extend(const std::vector<ProfileTask>& tasks) {
    for (std::size_t i = indexed(); i < tasks.size(); ++i) {
        const std::string& id = tasks[i].id;
        nextSame.push_back(std::string::npos);
        isTaken.push_back(false);
        if (!id.empty()) ++idCount;
        const auto [chain, fresh] = chains.try_emplace(id, Chain{i, i});
        if (fresh) continue;
        // The old end must be linked to the new task before last moves on, or the chain would be
        // cut there.
        nextSame[chain->second.last] = i;
        chain->second.last = i;
    }
}

// Hands out the first free position of an id, so that repeated ids are used up in profile order.
// With A at 0 and 2, and 0 already taken through takeAt, the call returns 2 and the next one
// returns nullopt.
std::optional<std::size_t> TaskIdIndex::take(const std::string& id) {
    const auto chain = chains.find(id);
    if (chain == chains.end()) return std::nullopt;
    // Positions taken by takeAt stay in the chain until they are passed here.
    std::size_t position = chain->second.first;
    while (position != std::string::npos && isTaken[position]) position = nextSame[position];
    // takeAt had used up the rest of the chain; erasing it lets later lookups of this id stop at
    // the map.
    if (position == std::string::npos) {
        chains.erase(chain);
        return std::nullopt;
    }
    isTaken[position] = true;
    // The position found was the last of its chain and those before it are taken, so nothing is
    // left to hand out.
    if (nextSame[position] == std::string::npos) {
        chains.erase(chain);
    } else {
        chain->second.first = nextSame[position];
    }
    return position;
}

// Takes one given position and leaves the chain as it is, for take to step over later. It does not
// check that the id belongs to the position; matchAt compares them first.
bool TaskIdIndex::takeAt(std::size_t position, const std::string& id) {
    if (position >= indexed() || isTaken[position] || chains.count(id) == 0) return false;
    isTaken[position] = true;
    return true;
}

// Brings the index in line with the task list by comparing counts alone. A longer list is added to
// and keeps its taken marks; a shorter one is indexed afresh and loses them. A list changed
// without a change in length goes unnoticed, so code that replaces tasks must reset the index
// itself.
const TaskIdIndex& ProfileTasks::ids() const {
    if (index.indexed() > tasks.size()) index = TaskIdIndex();
    if (index.indexed() < tasks.size()) index.extend(tasks);
    return index;
}

std::optional<std::size_t> ProfileTasks::match(const std::string& id) {
    // Called for its effect: the index has to cover the present tasks before anything is taken
    // from it.
    ids();
    return index.take(id);
}

bool ProfileTasks::matchAt(std::size_t position, const std::string& id) {
    ids();
    // takeAt stands last because it marks the task; a wrong position or id has to fail before
    // that.
    return position < tasks.size() && tasks[position].id == id && index.takeAt(position, id);
}

// Gives positions from 0, unlike keepChosen, which counts from 1. Tasks without an id are left
// out, since no report could have matched them.
std::vector<std::size_t> ProfileTasks::unmatched() const {
    const TaskIdIndex& indexed = ids();
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!tasks[i].id.empty() && !indexed.taken(i)) positions.push_back(i);
    }
    return positions;
}

// Narrows the list to the flagged tasks and returns where they stood, counted from 1: the flags
// {true, false, true} keep two tasks and return {1, 3}. An empty vector keeps all tasks, which is
// not the same as a vector of false flags, which keeps none.
std::vector<std::size_t> ProfileTasks::keepChosen(const std::vector<bool>& chosen) {
    std::vector<std::size_t> positions;
    if (chosen.empty()) {
        // Every task stays where it is: no second list of them, even for a moment.
        positions.reserve(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) positions.push_back(i + 1);
        index = TaskIdIndex();
        return positions;
    }
    std::vector<ProfileTask> kept;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Tasks beyond the end of a shorter vector count as not chosen.
        if (i >= chosen.size() || !chosen[i]) continue;
        kept.push_back(tasks[i]);
        positions.push_back(i + 1);
    }
    tasks = std::move(kept);
    // The old index holds positions of the longer list, and its taken marks would fall on other
    // tasks.
    index = TaskIdIndex();
    return positions;
}

fs::path ProfileTasks::outputFile(std::size_t position) const {
    // The runner's own rule: the output directory joined with the id and the suffix.
    if (suffix.empty() || position >= tasks.size()) return {};
    return platform::pathFromText(outputDir) / platform::pathFromText(tasks[position].id + suffix);
}

void ProfileTasks::keepOutputFolder() {
    if (suffix.empty()) return;
    outputFolder = std::make_shared<const OutputFolder>(platform::pathFromText(outputDir));
}

// Collects one line per finding, in the order of the checks: output directory, missing ids, shared
// ids, then output file names and links. An unreadable profile gives none, as there are no tasks
// to judge.
std::vector<std::string> ProfileTasks::warnings() const {
    std::vector<std::string> lines;
    if (!readable) return lines;
    boost::system::error_code ec;
    // An empty directory is not tested, since the output names are then relative on their own. The
    // error code keeps a failed lookup from throwing; it counts as no directory.
    if (!suffix.empty() && !outputDir.empty() && !fs::is_directory(outputDir, ec)) {
        lines.push_back("the output directory \"" + outputDir +
                        "\" does not exist (taken against " + fs::current_path(ec).string() +
                        "): the output of every task will be lost");
    }
    std::vector<std::size_t> withoutIds;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].id.empty()) withoutIds.push_back(i + 1);
    }
    if (!withoutIds.empty()) {
        // No report names such a task: only the runner's exit code counts its failure.
        std::string which;
        for (std::size_t n = 0; n < withoutIds.size(); ++n) {
            // Three tasks read as "1, 4 and 6", two as "1 and 4".
            which += (n == 0                       ? ""
                      : n + 1 == withoutIds.size() ? " and "
                                                   : ", ") +
                     std::to_string(withoutIds[n]);
        }
        const bool one = withoutIds.size() == 1;
        std::string line = (one ? "task " : "tasks ") + which + (one ? " has" : " have") +
                           " no Id: the runner never reports " + (one ? "it" : "them") +
                           ", and only its exit code counts " +
                           (one ? "its failure" : "their failures");
        // Without an id the file name is the suffix alone, hence the same for all of these tasks.
        // The positions here count from 1 and outputFile counts from 0, so one is taken off.
        if (!suffix.empty() && !one) {
            line += "; they share one output file, " +
                    platform::pathText(outputFile(withoutIds.front() - 1));
        }
        lines.push_back(line);
    }
    std::map<std::string, std::size_t> firstWithId;
    std::set<std::string> warned;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string& id = tasks[i].id;
        if (id.empty()) continue;
        const auto [first, fresh] = firstWithId.emplace(id, i);
        // The test for a first sighting comes before the insert, so warned holds repeated ids
        // only. An id at tasks 2, 5 and 7 gives a single line, about 2 and 5.
        if (fresh || !warned.insert(id).second) continue;
        lines.push_back("tasks " + std::to_string(first->second + 1) + " and " +
                        std::to_string(i + 1) + " share the Id \"" + id +
                        "\": their reports and output files collide");
    }
    // The set now serves another purpose: each distinct id is checked once, at its first task,
    // because its repeats would have the same output file.
    warned.clear();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string& id = tasks[i].id;
        if (id.empty() || !warned.insert(id).second) continue;
        const std::string which = "task " + std::to_string(i + 1) + " (Id \"" + id + "\")";
        if (!suffix.empty()) {
            if (const auto problem = fileNameProblem(id + suffix)) {
                lines.push_back(which + ": \"" + id + suffix + "\" cannot be a file name here (" +
                                *problem + "): its output will be lost");
                // A name that cannot exist needs no look for a link, and the task gets one line
                // instead of two.
                continue;
            }
        }
        if (const auto link = linkKind(outputFile(i))) {
            lines.push_back(which + ": its output file " + platform::pathText(outputFile(i)) +
                            " is " + *link +
                            ", which the runner does not write through: its output "
                            "will be lost");
        }
    }
    return lines;
}

namespace {

// A missing attribute and an empty one look alike in the task list; profileProblem, which walks
// the tree, can still report a missing one.
std::string attributeOrEmpty(const ProfileDom::Node& element, const char* name) {
    return std::string(dom::attribute(element, name).value_or(""));
}

}  // namespace

// Reports failure in the result instead of throwing: readable stays false and readError holds the
// message. Callers have to look at readable before they take an empty task list for an empty
// profile.
ProfileTasks readProfileTasks(const std::string& path) {
    ProfileTasks result;
    try {
        boost::system::error_code ec;
        // Anything but a regular file, such as a pipe, is still read and parsed but gets no
        // digest.
        const bool regular = fs::is_regular_file(path, ec);
        // Read once, in binary, for the digest of the very bytes; parsed as the runner, which
        // reads in text mode, sees them, with its guard against a profile nested deep enough to
        // exhaust the stack. The parse works in place, so the digest comes first.
        std::ifstream file(path.c_str(), std::ios::binary);
        std::string bytes = readProfileBytes(file, path);
        if (regular) result.digest = profileDigest(bytes);
        // Stored in the result before the lookups below, so that the handler can save the tree
        // when one of them throws.
        result.dom = std::make_shared<const ProfileDom>(textModeText(std::move(bytes)), path);
        const ProfileDom::Node* project = dom::elementAt(result.dom->root(), schema::kProjectPath);
        if (project == nullptr) {
            // The words of the tree's own lookup.
            throw std::runtime_error(std::string("No such node (") + schema::kProjectPath + ")");
        }
        result.outputDir = attributeOrEmpty(*project, schema::kOutputDir);
        result.suffix = attributeOrEmpty(*project, schema::kStdoutFilenameSuffix);
        // Other children of the project are passed over here, while problemText can name them as a
        // problem.
        const auto isTask = [](const ProfileDom::Node& node) {
            return dom::isElement(node) && dom::nameOf(node) == schema::kTaskElement;
        };
        // Counting first lets the list be allocated once at its full size.
        std::size_t count = 0;
        for (const ProfileDom::Node* element = project->first_node(); element != nullptr;
             element = element->next_sibling()) {
            if (isTask(*element)) ++count;
        }
        result.tasks.reserve(count);
        for (const ProfileDom::Node* element = project->first_node(); element != nullptr;
             element = element->next_sibling()) {
            if (!isTask(*element)) continue;
            result.tasks.push_back({attributeOrEmpty(*element, schema::kTaskId),
                                    attributeOrEmpty(*element, schema::kTaskCaption),
                                    attributeOrEmpty(*element, schema::kTaskTool)});
        }
        // Set last, so that it vouches for the settings and the whole task list.
        result.readable = true;
    } catch (const std::exception& e) {
        // The runner reads the same file and reports the problem itself.
        const auto parsed = result.dom;
        const auto digest = result.digest;
        // Starting afresh drops settings and tasks read only in part. The tree and the digest are
        // put back, because the explain functions need the tree to name the problem.
        result = ProfileTasks();
        result.dom = parsed;
        result.digest = digest;
        result.readError = e.what();
    }
    return result;
}

// Hashes the bytes exactly as given, so the caller must pass them before any line end conversion.
// The prefix names the algorithm within the text.
std::string profileDigest(const std::string& text) {
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    std::string hex = "sha1:";
    for (const unsigned word : digest) {
        // Eight digits and the closing NUL. The zero padding keeps each word at a fixed width:
        // 0x1a2b is written as 00001a2b.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", word);
        hex += part;
    }
    return hex;
}

namespace {

using schema::ProfileProblem;

// KvPeer asks what the runner asks, but an error is no more than "not there" to a hint.
class ProblemFinder : public schema::ProfileVisitor {
  public:
    bool exists(std::string_view written) override {
        boost::system::error_code ec;
        // With the error code a path that cannot be examined counts as absent instead of ending
        // the walk with an exception.
        return fs::exists(platform::pathFromText(std::string(written)), ec);
    }
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A tool or task by its position, and by its Name or Id when it has one.
std::string which(const char* element, const ProfileProblem& problem) {
    return std::string(element) + " " + std::to_string(problem.position);
}
std::string named(const char* element, const char* attribute, const ProfileProblem& problem) {
    const std::string plain = which(element, problem);
    // Without a label the position alone has to do; with the label "build", task 3 becomes: task 3
    // (Id "build").
    if (!problem.label) return plain;
    return plain + " (" + attribute + " " + quoted(*problem.label) + ")";
}

// An id of exactly kTaskIdCapacity bytes is already one too long, which agrees with the >= test
// for ids with a NUL.
std::string idTooLong(const ProfileProblem& problem) {
    return which("task", problem) + " has an " + schema::kTaskId + " of " +
           std::to_string(problem.value.size()) + " bytes, at most " +
           std::to_string(kTaskIdCapacity - 1) + " fit";
}

// What the runner's loader stopped at, in KvPeer's words. Empty when KvPeer finds nothing.
std::string problemText(const ProfileTasks& profile) {
    if (!profile.dom) {
        // A test for a prefix, as rfind may match at position 0 only. It depends on the wording of
        // the message thrown while reading; if that changes, the general text below is given
        // instead.
        if (profile.readError.rfind("Profile nested too deeply", 0) == 0) {
            return "the profile is nested too deeply for its XML to be read";
        }
        return "the profile is not well-formed XML or cannot be read (the runner's message "
               "says where)";
    }
    const auto problem = profileProblem(profile);
    if (!problem) return {};
    using Kind = ProfileProblem::Kind;
    // Both names are made from the same position and label, so only the one that fits the
    // problem's kind has a meaning; each case must pick the right one.
    const std::string tool = named("tool", schema::kToolName, *problem);
    const std::string task = named("task", schema::kTaskId, *problem);
    switch (problem->kind) {
        case Kind::NoToolList:
            return "the profile has no " + schema::slashPath(schema::kToolsPath) + " element";
        case Kind::NotATool:
            return which("tool", *problem) + " of the " + schema::lastElement(schema::kToolsPath) +
                   " element is a " + problem->name + " element";
        case Kind::ToolAttributeMissing:
            return which("tool", *problem) + " has no " + problem->name + " attribute";
        case Kind::NoSuchProgram:
            return tool + " names the program " + quoted(problem->value) + ", which does not exist";
        case Kind::NoProject:
            return "the profile has no " + schema::slashPath(schema::kProjectPath) + " element";
        case Kind::NoSuchWorkingDir:
            return std::string("the project's ") + schema::kWorkingDir + " " +
                   quoted(problem->value) + " does not exist";
        case Kind::NotATask:
            return which("task", *problem) + " of the " +
                   schema::lastElement(schema::kProjectPath) + " element is a " + problem->name +
                   " element";
        case Kind::TaskAttributeMissing:
            return task + " has no " + problem->name + " attribute";
        case Kind::UnknownTool:
            return task + " names the tool " + quoted(problem->value) + ", which the " +
                   schema::lastElement(schema::kToolsPath) + " do not list";
        case Kind::IdWithNul:
            // The hint has no words for the NUL itself; an id too long as well is said so.
            return problem->value.size() >= kTaskIdCapacity ? idTooLong(*problem) : std::string();
        case Kind::IdTooLong:
            return idTooLong(*problem);
    }
    // Reached by a kind that has no case above; the empty text makes explainProfileFailure fall
    // back to the profile's name.
    return {};
}

// The tools' paths, the working directory and the tasks, for the words about a task that
// could not be started.
class TaskStartFacts : public schema::ProfileVisitor {
  public:
    // The runner took the profile, so every path it looked at existed then.
    bool exists(std::string_view /*written*/) override { return true; }
    void tool(std::string_view name, std::string_view path) override {
        // Of two tools with the same name the later path stays. The views are copied into strings,
        // so the facts do not depend on the text they point into.
        toolPaths[std::string(name)] = path;
    }
    void project(const schema::ProjectSettings& settings) override {
        workingDir = settings.workingDir;
    }
    void task(const schema::TaskAttributes& task) override {
        tasks.push_back({task.position, std::string(task.id), std::string(task.tool)});
    }

    struct Task {
        std::size_t position;
        std::string id;
        std::string tool;
    };
    std::map<std::string, std::string> toolPaths;
    std::string workingDir;
    std::vector<Task> tasks;
};

}  // namespace

// Returns nullopt both for a sound walk and for a profile without a tree, so a caller that must
// tell them apart checks dom first, as problemText does.
std::optional<ProfileProblem> profileProblem(const ProfileTasks& profile) {
    if (!profile.dom) return std::nullopt;
    ProblemFinder finder;
    return schema::walkProfile(*profile.dom, finder);
}

std::string explainProfileFailure(const ProfileTasks& profile, const std::string& path,
                                  bool profileMissing) {
    boost::system::error_code ec;
    const fs::path base = fs::current_path(ec);
    const std::string against = "relative paths are taken against " + base.string();
    if (profileMissing) {
        // An absolute path is shown as it is; "p.xml" in /work becomes /work/p.xml.
        return "there is no profile at " + fs::absolute(fs::path(path), base).string() + "; " +
               against;
    }
    const std::string problem = problemText(profile);
    return (problem.empty() ? "the profile " + quoted(path) : problem) + "; " + against;
}

// Guesses which task failed to start: the first one whose tool cannot be started now, or else
// simply the first task. The working directory is named in either case, since it may be the cause
// when the tools look sound.
std::string explainTaskExecutionFailure(const ProfileTasks& profile) {
    if (!profile.dom) return "a task could not be started";
    TaskStartFacts facts;
    schema::walkProfile(*profile.dom, facts);
    boost::system::error_code ec;
    const fs::path workingDir = fs::absolute(fs::path(facts.workingDir), fs::current_path(ec));
    std::string which;
    std::string why;
    for (const auto& task : facts.tasks) {
        // A tool name that is not in the map gives an empty path here.
        const std::string toolPath = facts.toolPaths[task.tool];
        const std::string named =
            "task " + std::to_string(task.position) +
            (task.id.empty() ? ""
                             : std::string(" (") + schema::kTaskId + " " + quoted(task.id) + ")");
        // Kept as the fallback in case the loop finds no tool to blame.
        if (which.empty()) which = named;
        if (!canStartProgram(toolPath)) {
            which = named;
            // The closing comma ends the inserted clause: task 2, whose tool "cc" is no program
            // KvPeer can start, could not be started.
            why = ", whose tool " + quoted(toolPath) + " is no program KvPeer can start,";
            break;
        }
    }
    // Still empty only when the walk delivered no task.
    if (which.empty()) return "a task could not be started in " + workingDir.string();
    return which + why + " could not be started in the working directory " + workingDir.string();
}

}  // namespace kv::kvpeer
