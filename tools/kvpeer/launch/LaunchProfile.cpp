#include "tools/kvpeer/launch/LaunchProfile.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/CommandLine.h"
#include "profile/ProfileSchema.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;
using Node = ProfileDom::Node;
using Attribute = ProfileDom::Attribute;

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

std::string launcherParams(const ProfilePlan& plan, std::size_t position, std::string_view id,
                           const fs::path& tool, std::string_view params) {
    launch::LaunchCommand launch = plan.launch;
    launch.position = position;
    if (launch.slurm) launch.jobName = std::string(id);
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
// there, as it would in the user's profile. The strings are the profile's own.
class LaunchFacts : public schema::ProfileVisitor {
  public:
    explicit LaunchFacts(const fs::path& runnerDir) : base(runnerDir) {}

    bool exists(std::string_view written) override {
        return existsFrom(base, fs::path(std::string(written)));
    }
    void tool(std::string_view name, std::string_view path) override {
        // A later tool of the same name wins, as in the runner.
        realTools[std::string(name)] = absoluteFrom(base, fs::path(std::string(path)));
        ++tools;
    }
    void project(const schema::ProjectSettings& settings) override {
        workingDir = settings.workingDir;
    }
    void task(const schema::TaskAttributes& task) override {
        tasks.push_back({task.tool, task.params, task.id});
    }

    struct Task {
        std::string_view tool;
        std::string_view params;
        std::string_view id;
    };
    const fs::path& base;
    std::map<std::string, fs::path> realTools;
    std::size_t tools = 0;
    std::optional<std::string_view> workingDir;  // set: it exists
    std::vector<Task> tasks;                     // in order among the tasks handed on
};

// `text` with what would end or change it for the reader written as references: & < > and the
// double quote always, and control characters (a NUL would end the reader's text, a CR or a
// Ctrl-Z change in a text-mode read) as numbers; in text, tabs and line ends stay.
void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (code < 0x20 && (attribute || (c != '\t' && c != '\n'))) {
            char reference[8];
            std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(code));
            out += reference;
        } else {
            out += c;
        }
    }
}

bool isTask(const Node& node) {
    return dom::isElement(node) && dom::nameOf(node) == schema::kTaskElement;
}

bool isChosen(const ProfilePlan& plan, std::size_t position) {
    return plan.chosen.empty() || (position <= plan.chosen.size() && plan.chosen[position - 1]);
}

// The positions, from 1 among the Task elements of `project`, of the tasks handed on.
std::vector<std::size_t> chosenPositions(const Node* project, const ProfilePlan& plan) {
    std::vector<std::size_t> positions;
    if (project == nullptr) return positions;
    std::size_t position = 0;
    for (const Node* child = project->first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (isTask(*child) && isChosen(plan, ++position)) positions.push_back(position);
    }
    return positions;
}

// Writes the parse back as text that the reader parses to the same tree, changed as the plan
// says: the project's Task elements not chosen left out and, with a launcher, new values for
// the first Path of each tool the walk passed, the project's first WorkingDir and the first
// Params of each task it passed. Everything else is written as it was read, in its order.
class DerivedWriter {
  public:
    DerivedWriter(const ProfileDom& dom, const fs::path& runnerDir, const ProfilePlan& runPlan)
        : plan(runPlan),
          base(runnerDir),
          toolList(dom::elementAt(dom.root(), schema::kToolsPath)),
          project(dom::elementAt(dom.root(), schema::kProjectPath)),
          positions(chosenPositions(project, plan)),
          facts(runnerDir) {
        // The profile as the runner will walk it, without the tasks not chosen, up to its
        // first problem.
        if (plan.launcher) problem = schema::walkProfile(dom, facts, plan.chosen).has_value();
        if (facts.workingDir) {
            workingDir = absoluteFrom(base, fs::path(std::string(*facts.workingDir))).string();
        }
    }

    // Whether the runner takes every chosen task of the derived profile: each through the
    // launcher, none after a problem of the profile.
    bool takesEveryTask() const {
        return plan.launcher && project != nullptr && !problem &&
               facts.tasks.size() == positions.size();
    }

    std::string text(const Node& root) {
        // The declaration the reader's own writer puts first.
        out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        for (const Node* child = root.first_node(); child != nullptr;
             child = child->next_sibling()) {
            node(*child);
        }
        return std::move(out);
    }

    // The same text cut at the project's tasks, each chosen task's element written alone.
    SlicedProfile sliced(const Node& root) {
        cut.emplace();
        std::string whole = text(root);
        SlicedProfile pieces = std::move(*cut);
        cut.reset();
        pieces.head = whole.substr(0, mark);
        pieces.tail = whole.substr(mark);
        return pieces;
    }

  private:
    void node(const Node& node) {
        if (dom::isComment(node)) {
            out += "<!--";
            out += dom::valueOf(node);
            out += "-->";
        } else if (dom::isCData(node)) {
            out += "<![CDATA[";
            out += dom::valueOf(node);
            out += "]]>";
        } else if (dom::isText(node)) {
            appendEscaped(out, dom::valueOf(node), false);
        } else if (!dom::isElement(node)) {
            return;
        } else if (&node == project && workingDir) {
            element(node, schema::kWorkingDir, *workingDir);
        } else {
            element(node, nullptr, {});
        }
    }

    // `element` with its first attribute named `changed` (when given) written as `value`.
    void element(const Node& element, const char* changed, std::string_view value) {
        out += '<';
        out += dom::nameOf(element);
        for (const Attribute* attribute = element.first_attribute(); attribute != nullptr;
             attribute = attribute->next_attribute()) {
            out += ' ';
            out += dom::nameOf(*attribute);
            out += "=\"";
            const bool change = changed != nullptr && dom::nameOf(*attribute) == changed;
            if (change) changed = nullptr;
            appendEscaped(out, change ? value : dom::valueOf(*attribute), true);
            out += '"';
        }
        const bool tasksCut = cut && &element == project;
        if (element.first_node() == nullptr && !tasksCut) {
            out += "/>";
            return;
        }
        out += '>';
        std::size_t tools = 0;     // the tools passed so far, in the tool list
        std::size_t position = 0;  // Task elements so far, in the project
        std::size_t handedOn = 0;  // of them chosen
        for (const Node* child = element.first_node(); child != nullptr;
             child = child->next_sibling()) {
            if (&element == toolList && dom::isElement(*child) && tools < facts.tools) {
                // The tools the walk passed are the first children, every one a Tool element.
                ++tools;
                this->element(*child, schema::kToolPath, plan.launcher->string());
            } else if (&element == project && isTask(*child)) {
                if (!isChosen(plan, ++position)) continue;
                // Cut: the tasks go where the first of them was, each written alone.
                if (tasksCut && handedOn == 0) mark = out.size();
                if (tasksCut) {
                    around.swap(out);
                    out.clear();
                }
                // The tasks the walk passed are the first of those handed on.
                if (handedOn < facts.tasks.size()) {
                    this->element(*child, schema::kTaskParams, newParams(handedOn));
                } else {
                    this->element(*child, nullptr, {});
                }
                if (tasksCut) {
                    // A copy takes no more room than the text: one of 100,000 elements grown
                    // in place would keep up to twice that.
                    cut->tasks.push_back(out);
                    around.swap(out);
                }
                ++handedOn;
            } else {
                node(*child);
            }
        }
        if (tasksCut && handedOn == 0) mark = out.size();
        out += "</";
        out += dom::nameOf(element);
        out += '>';
    }

    // The Params of the task at `place` among those handed on that the walk passed.
    std::string newParams(std::size_t place) const {
        const LaunchFacts::Task& task = facts.tasks[place];
        return launcherParams(plan, positions[place], task.id,
                              facts.realTools.at(std::string(task.tool)), task.params);
    }

    const ProfilePlan& plan;
    const fs::path& base;
    const Node* toolList;
    const Node* project;
    std::vector<std::size_t> positions;
    LaunchFacts facts;
    bool problem = false;
    std::optional<std::string> workingDir;
    std::string out;
    // While cutting: the tasks' elements, and where in `out` they go; the text around them
    // while one is written.
    std::optional<SlicedProfile> cut;
    std::size_t mark = 0;
    std::string around;
};

}  // namespace

std::string deriveProfile(const ProfileDom& profile, const fs::path& base,
                          const ProfilePlan& plan) {
    return DerivedWriter(profile, base, plan).text(profile.root());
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

std::optional<SlicedProfile> deriveSlicedProfile(const ProfileDom& profile, const fs::path& base,
                                                 const ProfilePlan& plan) {
    DerivedWriter writer(profile, base, plan);
    if (!writer.takesEveryTask()) return std::nullopt;
    return writer.sliced(profile.root());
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
