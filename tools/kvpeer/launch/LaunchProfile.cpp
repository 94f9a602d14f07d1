#include "tools/kvpeer/launch/LaunchProfile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/CommandLine.h"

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

}  // namespace

std::string deriveProfile(const ptree& profile, const fs::path& base, const ProfilePlan& plan) {
    // Read as the runner reads it, so that the tree written back means the same.
    ptree tree = profile;

    // Tool names to their real paths; a later tool of the same name wins, as in the runner.
    std::map<std::string, fs::path> realTools;
    auto tools = tree.get_child_optional("BuildSet.Environments.Environment.Tools");
    if (tools && plan.launcher) {
        for (auto& [name, tool] : *tools) {
            if (name != "Tool") continue;
            auto path = tool.get_optional<std::string>("<xmlattr>.Path");
            auto toolName = tool.get_optional<std::string>("<xmlattr>.Name");
            // A missing path stays missing, so the runner refuses this profile as the user's.
            if (!path || !existsFrom(base, *path)) continue;
            if (toolName) realTools[*toolName] = absoluteFrom(base, *path);
            tool.put("<xmlattr>.Path", plan.launcher->string());
        }
    }

    if (auto project = tree.get_child_optional("BuildSet.Project")) {
        const auto workingDir = project->get_optional<std::string>("<xmlattr>.WorkingDir");
        if (plan.launcher && workingDir && existsFrom(base, *workingDir)) {
            project->put("<xmlattr>.WorkingDir", absoluteFrom(base, *workingDir).string());
        }
        std::size_t position = 0;
        for (auto task = project->begin(); task != project->end();) {
            if (task->first != "Task") {
                ++task;
                continue;
            }
            ++position;
            if (!plan.chosen.empty() &&
                (position > plan.chosen.size() || !plan.chosen[position - 1])) {
                task = project->erase(task);
                continue;
            }
            ptree& attributes = task->second;
            ++task;
            if (!plan.launcher) continue;
            const auto toolName = attributes.get_optional<std::string>("<xmlattr>.Tool");
            const auto params = attributes.get_optional<std::string>("<xmlattr>.Params");
            const auto id = attributes.get_optional<std::string>("<xmlattr>.Id");
            if (!toolName || !params || !id) continue;
            const auto tool = realTools.find(*toolName);
            if (tool == realTools.end()) continue;
            attributes.put("<xmlattr>.Params",
                           launcherParams(plan, position, *id, tool->second, *params));
        }
    }

    std::ostringstream text;
    boost::property_tree::write_xml(text, tree);
    return text.str();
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
