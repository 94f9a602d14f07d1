#include "profile/ProfileSchema.h"

#include <set>
#include <string_view>
#include <vector>

#include "runner/ControlRecord.h"

namespace kv::schema {

using boost::property_tree::ptree;

ptree::path_type attributePath(const char* attribute) {
    return ptree::path_type(std::string(kAttributes) + '.' + attribute);
}

const std::string* attribute(const ptree& element, const char* attribute) {
    // Two lookups of one name each: what the path lookup does, without building the path.
    const auto attributes = element.get_child_optional(ptree::path_type(kAttributes));
    if (!attributes) return nullptr;
    const auto value = attributes->get_child_optional(ptree::path_type(attribute));
    return value ? &value->data() : nullptr;
}

bool operator==(const ProfileProblem& a, const ProfileProblem& b) {
    return a.kind == b.kind && a.position == b.position && a.name == b.name && a.value == b.value &&
           a.label == b.label;
}

namespace {

using Kind = ProfileProblem::Kind;

ProfileProblem problem(Kind kind, std::size_t position = 0, std::string_view name = {},
                       std::string_view value = {},
                       std::optional<std::string_view> label = std::nullopt) {
    ProfileProblem found{kind, position, std::string(name), std::string(value), std::nullopt};
    if (label) found.label = std::string(*label);
    return found;
}

// How the walk reads the reader's tree: elements by path, attributes, children in order.
struct TreeAccess {
    using Element = const ptree*;
    const ptree& root;

    Element at(const char* path) const {
        const auto child = root.get_child_optional(path);
        return child ? &*child : nullptr;
    }
    static std::optional<std::string_view> attributeOf(Element element, const char* name) {
        const std::string* value = attribute(*element, name);
        if (value == nullptr) return std::nullopt;
        return std::string_view(*value);
    }
    template <class Visit>
    void forEachChild(Element element, Visit&& visit) const {
        for (const auto& [name, child] : *element) {
            if (!visit(std::string_view(name), &child)) return;
        }
    }
};

// The same of the parse kept as it is, read as the tree it would become, with the project's
// Task elements not chosen left out.
struct DomAccess {
    using Element = const ProfileDom::Node*;
    const ProfileDom& profile;
    const std::vector<bool>& chosen;
    Element project = dom::elementAt(profile.root(), kProjectPath);

    Element at(const char* path) const { return dom::elementAt(profile.root(), path); }
    static std::optional<std::string_view> attributeOf(Element element, const char* name) {
        return dom::attribute(*element, name);
    }
    template <class Visit>
    void forEachChild(Element element, Visit&& visit) const {
        const bool choosing = element == project && !chosen.empty();
        std::size_t task = 0;
        dom::forEachChild(*element, [&](std::string_view name, const ProfileDom::Node& child) {
            if (choosing && name == kTaskElement) {
                const std::size_t at = task++;
                if (at >= chosen.size() || !chosen[at]) return true;
            }
            return visit(name, &child);
        });
    }
};

template <class Access>
std::optional<ProfileProblem> walk(const Access& access, ProfileVisitor& visitor) {
    using Element = typename Access::Element;
    // Tools first: every task must see the complete table, and a broken tool list is reported
    // even when the project is broken too.
    const Element toolList = access.at(kToolsPath);
    if (toolList == nullptr) return problem(Kind::NoToolList);
    // The names point into the tree, which outlives the walk.
    std::set<std::string_view> toolNames;
    std::optional<ProfileProblem> found;
    std::size_t position = 0;
    access.forEachChild(toolList, [&](std::string_view element, Element tool) {
        ++position;
        if (element != kToolElement) {
            found = problem(Kind::NotATool, position, element);
            return false;
        }
        const auto path = Access::attributeOf(tool, kToolPath);
        const auto name = Access::attributeOf(tool, kToolName);
        if (!path) {
            found = problem(Kind::ToolAttributeMissing, position, kToolPath, {}, name);
        } else if (!visitor.exists(*path)) {
            found = problem(Kind::NoSuchProgram, position, {}, *path, name);
        } else if (!name) {
            found = problem(Kind::ToolAttributeMissing, position, kToolName);
        }
        if (found) return false;
        toolNames.insert(*name);
        visitor.tool(*name, *path);
        return true;
    });
    if (found) return found;

    const Element project = access.at(kProjectPath);
    if (project == nullptr) return problem(Kind::NoProject);
    const auto suffix = Access::attributeOf(project, kStdoutFilenameSuffix);
    const auto outputDir = Access::attributeOf(project, kOutputDir);
    const std::string_view written = Access::attributeOf(project, kWorkingDir).value_or("");
    if (!visitor.exists(written)) return problem(Kind::NoSuchWorkingDir, 0, {}, written);
    visitor.project({suffix.value_or(""), outputDir.value_or(""), written});

    // The working directory exists, so the project has attributes, and the reader puts them
    // first; the tasks follow.
    bool first = true;
    position = 0;
    access.forEachChild(project, [&](std::string_view element, Element task) {
        if (first) {
            first = false;
            if (element == kAttributes) return true;
        }
        ++position;
        if (element != kTaskElement) {
            found = problem(Kind::NotATask, position, element);
            return false;
        }
        const auto id = Access::attributeOf(task, kTaskId);
        const auto tool = Access::attributeOf(task, kTaskTool);
        const auto params = Access::attributeOf(task, kTaskParams);
        const auto caption = Access::attributeOf(task, kTaskCaption);
        if (!tool) {
            found = problem(Kind::TaskAttributeMissing, position, kTaskTool, {}, id);
        } else if (toolNames.count(*tool) == 0) {
            found = problem(Kind::UnknownTool, position, {}, *tool, id);
        } else if (!params) {
            found = problem(Kind::TaskAttributeMissing, position, kTaskParams, {}, id);
        } else if (!caption) {
            found = problem(Kind::TaskAttributeMissing, position, kTaskCaption, {}, id);
        } else if (!id) {
            found = problem(Kind::TaskAttributeMissing, position, kTaskId);
        } else if (id->find('\0') != std::string_view::npos) {
            // A NUL (from "&#0;") would cut the id short in its report and its file name.
            found = problem(Kind::IdWithNul, position, {}, *id, id);
        } else if (id->size() >= kTaskIdCapacity) {
            // The report's id field holds 259 bytes and a NUL.
            found = problem(Kind::IdTooLong, position, {}, *id, id);
        }
        if (found) return false;
        visitor.task({position, *tool, *params, *caption, *id});
        return true;
    });
    return found;
}

}  // namespace

std::optional<ProfileProblem> walkProfile(const ptree& tree, ProfileVisitor& visitor) {
    return walk(TreeAccess{tree}, visitor);
}

std::optional<ProfileProblem> walkProfile(const ProfileDom& profile, ProfileVisitor& visitor,
                                          const std::vector<bool>& chosenTasks) {
    return walk(DomAccess{profile, chosenTasks}, visitor);
}

std::string slashPath(const char* path) {
    std::string text = path;
    for (char& c : text) {
        if (c == '.') c = '/';
    }
    return text;
}

std::string lastElement(const char* path) {
    const std::string_view text = path;
    return std::string(text.substr(text.rfind('.') + 1));
}

}  // namespace kv::schema
