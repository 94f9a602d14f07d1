#include "profile/ProfileSchema.h"

#include <set>
#include <string_view>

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

ProfileProblem problem(Kind kind, std::size_t position = 0, std::string name = {},
                       std::string value = {}, const std::string* label = nullptr) {
    ProfileProblem found{kind, position, std::move(name), std::move(value), std::nullopt};
    if (label != nullptr) found.label = *label;
    return found;
}

const std::string kNone;

}  // namespace

std::optional<ProfileProblem> walkProfile(const ptree& tree, ProfileVisitor& visitor) {
    // Tools first: every task must see the complete table, and a broken tool list is reported
    // even when the project is broken too.
    const auto toolList = tree.get_child_optional(kToolsPath);
    if (!toolList) return problem(Kind::NoToolList);
    // The names point into the tree, which outlives the walk.
    std::set<std::string_view> toolNames;
    std::size_t position = 0;
    for (const auto& [element, tool] : *toolList) {
        ++position;
        if (element != kToolElement) return problem(Kind::NotATool, position, element);
        const std::string* path = attribute(tool, kToolPath);
        const std::string* name = attribute(tool, kToolName);
        if (path == nullptr) {
            return problem(Kind::ToolAttributeMissing, position, kToolPath, {}, name);
        }
        if (!visitor.exists(*path)) return problem(Kind::NoSuchProgram, position, {}, *path, name);
        if (name == nullptr) return problem(Kind::ToolAttributeMissing, position, kToolName);
        toolNames.insert(*name);
        visitor.tool(*name, *path);
    }

    const auto project = tree.get_child_optional(kProjectPath);
    if (!project) return problem(Kind::NoProject);
    const std::string* suffix = attribute(*project, kStdoutFilenameSuffix);
    const std::string* outputDir = attribute(*project, kOutputDir);
    const std::string* workingDir = attribute(*project, kWorkingDir);
    const std::string& written = workingDir != nullptr ? *workingDir : kNone;
    if (!visitor.exists(written)) return problem(Kind::NoSuchWorkingDir, 0, {}, written);
    visitor.project(
        {suffix != nullptr ? *suffix : kNone, outputDir != nullptr ? *outputDir : kNone, written});

    // The working directory exists, so the project has attributes, and the reader puts them
    // first; the tasks follow.
    auto child = project->begin();
    if (child != project->end() && child->first == kAttributes) ++child;
    position = 0;
    for (; child != project->end(); ++child) {
        ++position;
        const auto& [element, task] = *child;
        if (element != kTaskElement) return problem(Kind::NotATask, position, element);
        const std::string* id = attribute(task, kTaskId);
        const std::string* tool = attribute(task, kTaskTool);
        if (tool == nullptr) {
            return problem(Kind::TaskAttributeMissing, position, kTaskTool, {}, id);
        }
        if (toolNames.count(*tool) == 0) {
            return problem(Kind::UnknownTool, position, {}, *tool, id);
        }
        const std::string* params = attribute(task, kTaskParams);
        if (params == nullptr) {
            return problem(Kind::TaskAttributeMissing, position, kTaskParams, {}, id);
        }
        const std::string* caption = attribute(task, kTaskCaption);
        if (caption == nullptr) {
            return problem(Kind::TaskAttributeMissing, position, kTaskCaption, {}, id);
        }
        if (id == nullptr) return problem(Kind::TaskAttributeMissing, position, kTaskId);
        // A NUL (from "&#0;") would cut the id short in its report and its file name.
        if (id->find('\0') != std::string::npos) {
            return problem(Kind::IdWithNul, position, {}, *id, id);
        }
        // The report's id field holds 259 bytes and a NUL.
        if (id->size() >= kTaskIdCapacity) return problem(Kind::IdTooLong, position, {}, *id, id);
        visitor.task({position, *tool, *params, *caption, *id});
    }
    return std::nullopt;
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
