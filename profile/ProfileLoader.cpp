// Reading the XML profile into the runner's profile model.

#include "profile/ProfileLoader.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/PathText.h"
#include "profile/XmlDepth.h"
#include "runner/TaskRunner.h"

namespace kv {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using schema::ProfileProblem;

namespace {

// The words the reader's own lookups gave when the loader still made them: a ptree path the
// tree lacks.
std::string noSuchNode(const std::string& path) { return "No such node (" + path + ")"; }

// Fills the runner's profile model as the walk goes. Read in place: the tree stays as it was
// read, and a copy of a subtree would cost about as much again as the tree's own share of it.
class LoaderVisitor : public schema::ProfileVisitor {
  public:
    explicit LoaderVisitor(TaskRunner& into) : runner(into) {}

    // Throws, as the runner always has, on an error other than "not found".
    bool exists(std::string_view written) override {
        return fs::exists(platform::pathFromText(std::string(written)));
    }

    void tool(std::string_view name, std::string_view path) override {
        runner.tools[std::string(name)] = platform::pathFromText(std::string(path));
    }

    void project(const schema::ProjectSettings& settings) override {
        runner.stdoutFilenameSuffix = settings.stdoutFilenameSuffix;
        runner.outputDir = platform::pathFromText(std::string(settings.outputDir));
        runner.workingDir = platform::pathFromText(std::string(settings.workingDir));
    }

    void task(const schema::TaskAttributes& attributes) override {
        auto task = std::make_unique<Task>();
        task->executablePath = runner.tools.at(std::string(attributes.tool));
        task->params = attributes.params;
        task->caption = attributes.caption;
        task->id = attributes.id;
        runner.pendingTasks.push_back(std::move(task));
    }

  private:
    TaskRunner& runner;
};

}  // namespace

std::string loaderMessage(const ProfileProblem& problem) {
    using Kind = ProfileProblem::Kind;
    switch (problem.kind) {
        case Kind::NoToolList:
            return noSuchNode(schema::kToolsPath);
        case Kind::NoProject:
            return noSuchNode(schema::kProjectPath);
        case Kind::NotATool:
        case Kind::NotATask:
            return "Unexpected xml element: " + problem.name;
        case Kind::ToolAttributeMissing:
        case Kind::TaskAttributeMissing:
            return noSuchNode(schema::attributePath(problem.name.c_str()).dump());
        case Kind::NoSuchProgram:
            // The messages show the paths as written.
            return "Invalid task executable path: " + problem.value;
        case Kind::NoSuchWorkingDir:
            return "Invalid working directory path: " + problem.value;
        case Kind::UnknownTool:
            return "Unexpected tool name: " + problem.value;
        case Kind::IdWithNul:
            return "Task id contains a NUL character: " +
                   problem.value.substr(0, problem.value.find('\0'));
        case Kind::IdTooLong:
            return "Task id too long: " + problem.value;
    }
    return {};
}

void TaskRunner::loadProfile(std::string profilePath) {
    // Opened by its path, so that on Windows a name in UTF-8 is found as that name.
    fs::ifstream file(platform::pathFromText(profilePath));
    readProfileXml(file, profilePath, profileTree);
    LoaderVisitor visitor(*this);
    if (const auto problem = schema::walkProfile(profileTree, visitor)) {
        throw std::runtime_error(loaderMessage(*problem));
    }
}

}  // namespace kv
