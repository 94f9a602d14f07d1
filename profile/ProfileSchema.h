#pragma once
// The profile's schema, written once: the names of its elements and attributes, the first
// problem that makes the runner refuse a profile, and the one walk that finds it, over the tree
// the XML reader builds (flags 0) or over the reader's parse kept as it is (ProfileDom). The
// runner's loader, KvPeer's reading and its hints, and the profile KvPeer derives for the
// runner all go through it, so that they take the same elements and refuse the same profiles.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/ProfileDom.h"

namespace kv::schema {

// Where the reader puts the lists, as paths from the root ('.' between element names).
inline constexpr char kToolsPath[] = "BuildSet.Environments.Environment.Tools";
inline constexpr char kProjectPath[] = "BuildSet.Project";
// The elements of the lists.
inline constexpr char kToolElement[] = "Tool";
inline constexpr char kTaskElement[] = "Task";
// The child in which the reader keeps an element's attributes, each a child of its name.
inline constexpr auto& kAttributes = dom::kAttributes;

// The attributes: a Tool's, the Project's, a Task's.
inline constexpr char kToolName[] = "Name";
inline constexpr char kToolPath[] = "Path";
inline constexpr char kStdoutFilenameSuffix[] = "StdoutFilenameSuffix";
inline constexpr char kOutputDir[] = "OutputDir";
inline constexpr char kWorkingDir[] = "WorkingDir";
inline constexpr char kTaskTool[] = "Tool";
inline constexpr char kTaskParams[] = "Params";
inline constexpr char kTaskCaption[] = "Caption";
inline constexpr char kTaskId[] = "Id";

// The path of `attribute` below an element, for ptree's get and put.
boost::property_tree::ptree::path_type attributePath(const char* attribute);

// The value of `element`'s `attribute`; null when it has none. Looked up as the path
// attributePath(attribute) would be.
const std::string* attribute(const boost::property_tree::ptree& element, const char* attribute);

// The first problem of a profile, in the order the runner checks: the tool list, each tool,
// the project and its working directory, then each task.
struct ProfileProblem {
    enum class Kind {
        NoToolList,            // nothing at kToolsPath
        NotATool,              // a child of the tool list that is no Tool: `name`
        ToolAttributeMissing,  // a Tool without the attribute `name` (Path, then Name)
        NoSuchProgram,         // a Tool's Path, `value`, names nothing
        NoProject,             // nothing at kProjectPath
        NoSuchWorkingDir,      // the WorkingDir, `value` (empty when absent), names nothing
        NotATask,              // a child of the project that is no Task: `name`
        TaskAttributeMissing,  // a Task without the attribute `name` (Tool, Params, Caption, Id)
        UnknownTool,           // a Task's Tool, `value`, is no Name of the tool list
        IdWithNul,             // a Task's Id, `value`, holds a NUL character
        IdTooLong,             // a Task's Id, `value`, does not fit the report's id field
    };
    Kind kind = Kind::NoToolList;
    // From 1: the tool among the children of the tool list, or the task among the children of
    // the project after its attributes; 0 for the kinds of the whole profile.
    std::size_t position = 0;
    std::string name;   // the element's or the missing attribute's name
    std::string value;  // the offending value
    // The tool's Name or the task's Id, when the element has one: what names it in a hint.
    std::optional<std::string> label;
};

bool operator==(const ProfileProblem& a, const ProfileProblem& b);
inline bool operator!=(const ProfileProblem& a, const ProfileProblem& b) { return !(a == b); }

// What the walk hands a reader; the strings are the tree's (or the parse's) own.
struct ProjectSettings {
    std::string_view stdoutFilenameSuffix;  // empty when absent, as OutputDir
    std::string_view outputDir;
    std::string_view workingDir;
};

struct TaskAttributes {
    std::size_t position;  // as in ProfileProblem
    std::string_view tool;
    std::string_view params;
    std::string_view caption;
    std::string_view id;
};

// A reader of the profile: what it does with each part the walk passes, and how it tells
// whether a path exists (the runner's own check throws on an error other than "not found";
// KvPeer's says no).
class ProfileVisitor {
  public:
    virtual ~ProfileVisitor() = default;
    // Whether `written` (a tool's Path or the WorkingDir, as written) names an existing entry.
    virtual bool exists(std::string_view written) = 0;
    virtual void tool(std::string_view /*name*/, std::string_view /*path*/) {}
    virtual void project(const ProjectSettings& /*settings*/) {}
    virtual void task(const TaskAttributes& /*task*/) {}
};

// Walks `tree` in document order: every tool, the project's settings, every task, each passed
// to `visitor` once it has passed its checks; stops at the first problem and returns it
// (nullopt: the runner takes the profile). Whatever the visitor throws goes through. Both
// forms walk alike: the parse is read as the tree it would become. `chosenTasks` (by position
// among the project's Task elements, from 0; empty: all) leaves the others out of the walk, as
// if they were not there: the walk of the profile derived with that choice.
std::optional<ProfileProblem> walkProfile(const boost::property_tree::ptree& tree,
                                          ProfileVisitor& visitor);
std::optional<ProfileProblem> walkProfile(const ProfileDom& profile, ProfileVisitor& visitor,
                                          const std::vector<bool>& chosenTasks = {});

// The element path `path` ('.' between names) as a hint shows it, with '/' between names.
std::string slashPath(const char* path);
// The last element name of `path`.
std::string lastElement(const char* path);

}  // namespace kv::schema
