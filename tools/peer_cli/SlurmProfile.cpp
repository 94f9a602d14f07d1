#include "tools/peer_cli/SlurmProfile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/CommandLine.h"

namespace kv::peercli {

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

std::string launcherParams(const SlurmLaunch& launch, const std::string& id, const fs::path& tool,
                           const std::string& params) {
    std::string line;
    // A job without a name would be named after the launcher; srun then names it after the tool.
    if (!id.empty()) line += quoteArgument(std::string(kLaunchJobName) + id) + ' ';
    for (const auto& option : launch.srunOptions) {
        line += quoteArgument(std::string(kLaunchSrunArg) + option) + ' ';
    }
    line += quoteArgument(kLaunchEnd);
    line += ' ';
    line += quoteArgument(tool.string());
    // The task's Params follow as written, so that they split into the same arguments.
    line += ' ';
    line += params;
    return line;
}

}  // namespace

std::optional<std::string> deriveSlurmProfile(const std::string& profilePath, const fs::path& base,
                                              const SlurmLaunch& launch) {
    ptree tree;
    try {
        // The same reading as the runner's, so that the tree written back means the same.
        boost::property_tree::read_xml(profilePath, tree, 0, std::locale());
    } catch (const std::exception&) {
        return std::nullopt;
    }

    // Tool names to their real paths; a later tool of the same name wins, as in the runner.
    std::map<std::string, fs::path> realTools;
    if (auto tools = tree.get_child_optional("BuildSet.Environments.Environment.Tools")) {
        for (auto& [name, tool] : *tools) {
            if (name != "Tool") continue;
            auto path = tool.get_optional<std::string>("<xmlattr>.Path");
            auto toolName = tool.get_optional<std::string>("<xmlattr>.Name");
            // A missing path stays missing, so the runner refuses this profile as the user's.
            if (!path || !existsFrom(base, *path)) continue;
            if (toolName) realTools[*toolName] = absoluteFrom(base, *path);
            tool.put("<xmlattr>.Path", launch.launcher.string());
        }
    }

    if (auto project = tree.get_child_optional("BuildSet.Project")) {
        if (auto workingDir = project->get_optional<std::string>("<xmlattr>.WorkingDir")) {
            if (existsFrom(base, *workingDir)) {
                project->put("<xmlattr>.WorkingDir", absoluteFrom(base, *workingDir).string());
            }
        }
        for (auto& [name, task] : *project) {
            if (name != "Task") continue;
            const auto toolName = task.get_optional<std::string>("<xmlattr>.Tool");
            const auto params = task.get_optional<std::string>("<xmlattr>.Params");
            const auto id = task.get_optional<std::string>("<xmlattr>.Id");
            if (!toolName || !params || !id) continue;
            const auto tool = realTools.find(*toolName);
            if (tool == realTools.end()) continue;
            task.put("<xmlattr>.Params", launcherParams(launch, *id, tool->second, *params));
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

}  // namespace kv::peercli
