#include "tools/kvpeer/launch/LaunchProfile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <iterator>
#include <locale>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/CommandLine.h"
#include "profile/ProfileSchema.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace {

// A path as the runner takes it: relative ones against its current directory.
fs::path absoluteFrom(const fs::path& base, const fs::path& path) {
    return path.is_absolute() ? path : base / path;
}

// Whether the runner finds `path`, taken against `base`; an empty path names nothing.
bool existsFrom(const fs::path& base, const fs::path& path) {
    boost::system::error_code ec;
    return !path.empty() && fs::exists(absoluteFrom(base, path), ec);
}

std::string launcherParams(const ProfilePlan& plan, std::size_t position, const std::string& id,
                           const fs::path& tool, const std::string& params) {
    launch::LaunchCommand launch = plan.launch;
    launch.position = position;
    if (launch.slurm) launch.jobName = id;
    std::string line;
    for (const auto& word : launch::launchOptionWords(launch)) line += quoteArgument(word) + ' ';
    line += quoteArgument(tool.string());
    // The task's Params follow as written, so that they split into the same arguments.
    line += ' ';
    line += params;
    return line;
}

// What the walk passes of the profile the runner is to read: the tools (the first children of
// the tool list) with their real paths, whether the working directory exists, and the tasks that
// passed their checks. Whatever follows the first problem is left as written: the runner stops
// there, as it would in the user's profile.
class LaunchFacts : public schema::ProfileVisitor {
  public:
    explicit LaunchFacts(const fs::path& runnerDir) : base(runnerDir) {}

    bool exists(const std::string& written) override { return existsFrom(base, written); }
    void tool(const std::string& name, const std::string& path) override {
        // A later tool of the same name wins, as in the runner.
        realTools[name] = absoluteFrom(base, path);
        ++tools;
    }
    void project(const schema::ProjectSettings& settings) override {
        workingDir = settings.workingDir;
    }
    void task(const schema::TaskAttributes& task) override {
        tasks.push_back({task.position, task.tool, task.params, task.id});
    }

    struct Task {
        std::size_t position;  // among the tasks handed on
        std::string tool;
        std::string params;
        std::string id;
    };
    const fs::path& base;
    std::map<std::string, fs::path> realTools;
    std::size_t tools = 0;
    std::optional<std::string> workingDir;  // set: it exists
    std::vector<Task> tasks;
};

// The child at `position` (from 1) of `element`, counted after its attributes.
ptree& childAt(ptree& element, std::size_t position) {
    auto child = element.begin();
    if (child != element.end() && child->first == schema::kAttributes) ++child;
    std::advance(child, static_cast<std::ptrdiff_t>(position - 1));
    return child->second;
}

// The derived tree of deriveProfile; `everyTask` (when given) says whether the runner takes
// every chosen task of it: each through the launcher, none after a problem of the profile.
ptree derivedTree(const ptree& profile, const fs::path& base, const ProfilePlan& plan,
                  bool* everyTask) {
    if (everyTask != nullptr) *everyTask = false;
    // Read as the runner reads it, so that the tree written back means the same.
    ptree tree = profile;

    // The tasks not chosen go first; `positions` keeps where each task left stands in the
    // whole profile.
    std::vector<std::size_t> positions;
    auto project = tree.get_child_optional(schema::kProjectPath);
    if (project) {
        std::size_t position = 0;
        for (auto task = project->begin(); task != project->end();) {
            if (task->first != schema::kTaskElement) {
                ++task;
                continue;
            }
            ++position;
            if (!plan.chosen.empty() &&
                (position > plan.chosen.size() || !plan.chosen[position - 1])) {
                task = project->erase(task);
                continue;
            }
            positions.push_back(position);
            ++task;
        }
    }

    if (plan.launcher) {
        // The profile as the runner will walk it, up to its first problem.
        LaunchFacts facts(base);
        const bool problem = schema::walkProfile(tree, facts).has_value();
        if (everyTask != nullptr) {
            *everyTask = project && !problem && facts.tasks.size() == positions.size();
        }
        if (facts.tools > 0) {
            auto tool = tree.get_child(schema::kToolsPath).begin();
            for (std::size_t i = 0; i < facts.tools; ++i, ++tool) {
                tool->second.put(schema::attributePath(schema::kToolPath), plan.launcher->string());
            }
        }
        if (facts.workingDir) {
            project->put(schema::attributePath(schema::kWorkingDir),
                         absoluteFrom(base, *facts.workingDir).string());
        }
        // Every task the walk passed is a Task element, so its position among the children is
        // its place among the tasks handed on.
        for (const auto& task : facts.tasks) {
            childAt(*project, task.position)
                .put(schema::attributePath(schema::kTaskParams),
                     launcherParams(plan, positions[task.position - 1], task.id,
                                    facts.realTools.at(task.tool), task.params));
        }
    }

    return tree;
}

// The text of `tree` as the runner reads it.
std::string xmlText(const ptree& tree) {
    std::ostringstream text;
    boost::property_tree::write_xml(text, tree);
    return text.str();
}

// Where the tasks go in the text of the profile without them; an element no profile has.
constexpr const char* kTasksMark = "KvPeerSliceTasks";

}  // namespace

std::string deriveProfile(const ptree& profile, const fs::path& base, const ProfilePlan& plan) {
    return xmlText(derivedTree(profile, base, plan, nullptr));
}

std::string SlicedProfile::text(const std::vector<std::size_t>& places) const {
    std::size_t size = head.size() + tail.size();
    for (const std::size_t place : places) size += tasks.at(place).size();
    std::string profile;
    profile.reserve(size);
    profile += head;
    for (const std::size_t place : places) profile += tasks[place];
    profile += tail;
    return profile;
}

std::optional<SlicedProfile> deriveSlicedProfile(const ptree& profile, const fs::path& base,
                                                 const ProfilePlan& plan) {
    bool everyTask = false;
    ptree tree = derivedTree(profile, base, plan, &everyTask);
    if (!everyTask) return std::nullopt;
    ptree& project = tree.get_child(schema::kProjectPath);
    SlicedProfile sliced;
    // Each task's element is written once, alone: its text is what it is within the whole.
    const std::string declaration = xmlText(ptree());
    auto mark = project.end();
    for (auto child = project.begin(); child != project.end();) {
        if (child->first != schema::kTaskElement) {
            ++child;
            continue;
        }
        ptree alone;
        alone.push_back(*child);
        sliced.tasks.push_back(xmlText(alone).substr(declaration.size()));
        child = project.erase(child);
        if (mark == project.end()) mark = project.insert(child, {kTasksMark, ptree()});
    }
    if (mark == project.end()) project.push_back({kTasksMark, ptree()});
    const std::string whole = xmlText(tree);
    const std::string markText = std::string("<") + kTasksMark + "/>";
    const std::size_t at = whole.find(markText);
    if (at == std::string::npos) return std::nullopt;
    sliced.head = whole.substr(0, at);
    sliced.tail = whole.substr(at + markText.size());
    return sliced;
}

std::vector<std::string> splitShellWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;  // a line continuation: joins the lines and gives nothing
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                throw std::invalid_argument("unterminated single quote");
            }
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == text.size()) throw std::invalid_argument("unterminated double quote");
                const char d = text[i];
                if (d == '"') break;
                if (d == '\\' && i + 1 < text.size()) {
                    const char next = text[i + 1];
                    if (next == '\n') {
                        ++i;  // a line continuation
                        continue;
                    }
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        word += next;
                        ++i;
                        continue;
                    }
                }
                word += d;
            }
        } else if (c == '\\') {
            if (i + 1 == text.size()) throw std::invalid_argument("trailing backslash");
            word += text[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace kv::kvpeer
