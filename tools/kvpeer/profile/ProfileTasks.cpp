#include "tools/kvpeer/profile/ProfileTasks.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <map>
#include <set>

#include "platform/PathText.h"
#include "profile/XmlDepth.h"
#include "runner/ControlRecord.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

std::size_t ProfileTasks::reportable() const {
    std::size_t count = 0;
    for (const auto& task : tasks) {
        if (!task.id.empty()) ++count;
    }
    return count;
}

std::optional<std::size_t> ProfileTasks::match(const std::string& id) {
    matched.resize(tasks.size(), false);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!matched[i] && tasks[i].id == id) {
            matched[i] = true;
            return i;
        }
    }
    return std::nullopt;
}

std::vector<std::size_t> ProfileTasks::unmatched() const {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!tasks[i].id.empty() && (i >= matched.size() || !matched[i])) positions.push_back(i);
    }
    return positions;
}

std::vector<std::size_t> ProfileTasks::keepChosen(const std::vector<bool>& chosen) {
    std::vector<std::size_t> positions;
    std::vector<ProfileTask> kept;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!chosen.empty() && (i >= chosen.size() || !chosen[i])) continue;
        kept.push_back(tasks[i]);
        positions.push_back(i + 1);
    }
    tasks = std::move(kept);
    matched.clear();
    return positions;
}

fs::path ProfileTasks::outputFile(std::size_t position) const {
    // The runner's own rule: the output directory joined with the id and the suffix.
    if (suffix.empty() || position >= tasks.size()) return {};
    return platform::pathFromText(outputDir) / platform::pathFromText(tasks[position].id + suffix);
}

std::vector<std::string> ProfileTasks::warnings() const {
    std::vector<std::string> lines;
    if (!readable) return lines;
    boost::system::error_code ec;
    if (!suffix.empty() && !outputDir.empty() && !fs::is_directory(outputDir, ec)) {
        lines.push_back("the output directory \"" + outputDir +
                        "\" does not exist (taken against " + fs::current_path(ec).string() +
                        "): the output of every task will be lost");
    }
    std::map<std::string, std::size_t> firstWithId;
    std::set<std::string> warned;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string& id = tasks[i].id;
        if (id.empty()) continue;
        const auto [first, fresh] = firstWithId.emplace(id, i);
        if (fresh || !warned.insert(id).second) continue;
        lines.push_back("tasks " + std::to_string(first->second + 1) + " and " +
                        std::to_string(i + 1) + " share the Id \"" + id +
                        "\": their reports and output files collide");
    }
    warned.clear();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string& id = tasks[i].id;
        if (id.empty() || !warned.insert(id).second) continue;
        const std::string which = "task " + std::to_string(i + 1) + " (Id \"" + id + "\")";
        if (!suffix.empty()) {
            if (const auto problem = fileNameProblem(id + suffix)) {
                lines.push_back(which + ": \"" + id + suffix + "\" cannot be a file name here (" +
                                *problem + "): its output will be lost");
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

ProfileTasks readProfileTasks(const std::string& path) {
    ProfileTasks result;
    try {
        // Read as the runner reads it, with its guard against a profile nested deep enough to
        // exhaust the stack.
        auto tree = std::make_shared<ptree>();
        readProfileXml(path, *tree);
        result.tree = tree;
        const ptree& project = tree->get_child("BuildSet.Project");
        result.outputDir = project.get<std::string>("<xmlattr>.OutputDir", "");
        result.suffix = project.get<std::string>("<xmlattr>.StdoutFilenameSuffix", "");
        for (const auto& [name, element] : project) {
            if (name != "Task") continue;
            result.tasks.push_back({element.get<std::string>("<xmlattr>.Id", ""),
                                    element.get<std::string>("<xmlattr>.Caption", ""),
                                    element.get<std::string>("<xmlattr>.Tool", "")});
        }
        result.readable = true;
    } catch (const std::exception& e) {
        // The runner reads the same file and reports the problem itself.
        const auto tree = result.tree;
        result = ProfileTasks();
        result.tree = tree;
        result.readError = e.what();
    }
    return result;
}

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The first problem the runner's loader stops at, in the loader's order: the tool table, the
// project's working directory, then the tasks. Empty when KvPeer finds none.
std::string firstProfileProblem(const ProfileTasks& profile) {
    if (!profile.tree) {
        if (profile.readError.rfind("Profile nested too deeply", 0) == 0) {
            return "the profile is nested too deeply for its XML to be read";
        }
        return "the profile is not well-formed XML or cannot be read (the runner's message "
               "says where)";
    }
    const ptree& tree = *profile.tree;
    const auto tools = tree.get_child_optional("BuildSet.Environments.Environment.Tools");
    if (!tools) return "the profile has no BuildSet/Environments/Environment/Tools element";
    std::set<std::string> toolNames;
    std::size_t toolPosition = 0;
    for (const auto& [name, tool] : *tools) {
        ++toolPosition;
        const std::string which = "tool " + std::to_string(toolPosition);
        if (name != "Tool") return which + " of the Tools element is a " + name + " element";
        const auto toolPath = tool.get_optional<std::string>("<xmlattr>.Path");
        if (!toolPath) return which + " has no Path attribute";
        const auto toolName = tool.get_optional<std::string>("<xmlattr>.Name");
        const std::string named = toolName ? which + " (Name " + quoted(*toolName) + ")" : which;
        boost::system::error_code ec;
        if (!fs::exists(platform::pathFromText(*toolPath), ec)) {
            return named + " names the program " + quoted(*toolPath) + ", which does not exist";
        }
        if (!toolName) return which + " has no Name attribute";
        toolNames.insert(*toolName);
    }
    const auto project = tree.get_child_optional("BuildSet.Project");
    if (!project) return "the profile has no BuildSet/Project element";
    const std::string workingDir = project->get<std::string>("<xmlattr>.WorkingDir", "");
    boost::system::error_code ec;
    if (!fs::exists(platform::pathFromText(workingDir), ec)) {
        return "the project's WorkingDir " + quoted(workingDir) + " does not exist";
    }
    std::size_t taskPosition = 0;
    for (const auto& [name, task] : *project) {
        if (name == "<xmlattr>") continue;
        ++taskPosition;
        const std::string which = "task " + std::to_string(taskPosition);
        if (name != "Task") return which + " of the Project element is a " + name + " element";
        const auto id = task.get_optional<std::string>("<xmlattr>.Id");
        const std::string named = id ? which + " (Id " + quoted(*id) + ")" : which;
        const auto tool = task.get_optional<std::string>("<xmlattr>.Tool");
        if (!tool) return named + " has no Tool attribute";
        if (toolNames.count(*tool) == 0) {
            return named + " names the tool " + quoted(*tool) + ", which the Tools do not list";
        }
        for (const char* attribute : {"Params", "Caption", "Id"}) {
            if (!task.get_optional<std::string>(std::string("<xmlattr>.") + attribute)) {
                return named + " has no " + attribute + " attribute";
            }
        }
        if (id->size() >= kTaskIdCapacity) {
            return which + " has an Id of " + std::to_string(id->size()) + " bytes, at most " +
                   std::to_string(kTaskIdCapacity - 1) + " fit";
        }
    }
    return {};
}

}  // namespace

std::string explainProfileFailure(const ProfileTasks& profile, const std::string& path,
                                  bool profileMissing) {
    boost::system::error_code ec;
    const fs::path base = fs::current_path(ec);
    const std::string against = "relative paths are taken against " + base.string();
    if (profileMissing) {
        return "there is no profile at " + fs::absolute(fs::path(path), base).string() + "; " +
               against;
    }
    const std::string problem = firstProfileProblem(profile);
    return (problem.empty() ? "the profile " + quoted(path) : problem) + "; " + against;
}

std::string explainTaskExecutionFailure(const ProfileTasks& profile) {
    if (!profile.tree) return "a task could not be started";
    const ptree& tree = *profile.tree;
    std::map<std::string, std::string> toolPaths;
    if (const auto tools = tree.get_child_optional("BuildSet.Environments.Environment.Tools")) {
        for (const auto& [name, tool] : *tools) {
            toolPaths[tool.get<std::string>("<xmlattr>.Name", "")] =
                tool.get<std::string>("<xmlattr>.Path", "");
        }
    }
    const ptree& project = tree.get_child("BuildSet.Project");
    boost::system::error_code ec;
    const fs::path workingDir = fs::absolute(
        fs::path(project.get<std::string>("<xmlattr>.WorkingDir", "")), fs::current_path(ec));
    std::string which;
    std::string why;
    std::size_t position = 0;
    for (const auto& [name, task] : project) {
        if (name != "Task") continue;
        ++position;
        const std::string id = task.get<std::string>("<xmlattr>.Id", "");
        const std::string toolPath = toolPaths[task.get<std::string>("<xmlattr>.Tool", "")];
        const std::string named =
            "task " + std::to_string(position) + (id.empty() ? "" : " (Id " + quoted(id) + ")");
        if (which.empty()) which = named;
        if (!canStartProgram(toolPath)) {
            which = named;
            why = ", whose tool " + quoted(toolPath) + " is no program KvPeer can start,";
            break;
        }
    }
    if (which.empty()) return "a task could not be started in " + workingDir.string();
    return which + why + " could not be started in the working directory " + workingDir.string();
}

}  // namespace kv::kvpeer
