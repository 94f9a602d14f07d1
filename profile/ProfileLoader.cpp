// Reading the XML profile into the runner's profile model.

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <stdexcept>

#include "platform/PathText.h"
#include "profile/XmlDepth.h"
#include "runner/ControlRecord.h"
#include "runner/TaskRunner.h"

namespace kv {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

void TaskRunner::loadProfile(std::string profilePath) {
    // Opened by its path, so that on Windows a name in UTF-8 is found as that name.
    fs::ifstream file(platform::pathFromText(profilePath));
    readProfileXml(file, profilePath, profileTree);
    // Tools first: every task must see the complete table, and a broken tool list is reported
    // even when the project is broken too.
    readTools();
    readProject();
}

void TaskRunner::readTools() {
    const ptree& toolList = profileTree.get_child("BuildSet.Environments.Environment.Tools");
    for (const auto& [name, tool] : toolList) {
        if (name != "Tool") throw std::runtime_error("Unexpected xml element: " + name);
        // The messages show the paths as written.
        const std::string written = tool.get<std::string>("<xmlattr>.Path");
        const fs::path path = platform::pathFromText(written);
        if (!fs::exists(path)) throw std::runtime_error("Invalid task executable path: " + written);
        tools[tool.get<std::string>("<xmlattr>.Name")] = path;
    }
}

void TaskRunner::readProject() {
    // Read in place: the tree stays as it was read, and a copy of the subtree would cost about
    // as much again as the tree's own share of it.
    const ptree& project = profileTree.get_child("BuildSet.Project");
    stdoutFilenameSuffix = project.get<std::string>("<xmlattr>.StdoutFilenameSuffix", "");
    outputDir = platform::pathFromText(project.get<std::string>("<xmlattr>.OutputDir", ""));
    const std::string written = project.get<std::string>("<xmlattr>.WorkingDir", "");
    workingDir = platform::pathFromText(written);
    if (!fs::exists(workingDir)) {
        throw std::runtime_error("Invalid working directory path: " + written);
    }
    // The working directory exists, so the element has attributes and its first child is
    // their "<xmlattr>" node; the tasks follow it.
    auto child = project.begin();
    for (++child; child != project.end(); ++child) {
        const auto& [name, element] = *child;
        if (name != "Task") throw std::runtime_error("Unexpected xml element: " + name);
        const std::string toolName = element.get<std::string>("<xmlattr>.Tool");
        const auto tool = tools.find(toolName);
        if (tool == tools.end()) throw std::runtime_error("Unexpected tool name: " + toolName);
        auto task = std::make_unique<Task>();
        task->executablePath = tool->second;
        task->params = element.get<std::string>("<xmlattr>.Params");
        task->caption = element.get<std::string>("<xmlattr>.Caption");
        task->id = element.get<std::string>("<xmlattr>.Id");
        // A NUL (from "&#0;") would cut the id short in its report and its file name.
        const std::size_t nul = task->id.find('\0');
        if (nul != std::string::npos) {
            throw std::runtime_error("Task id contains a NUL character: " +
                                     task->id.substr(0, nul));
        }
        // The report's id field holds 259 bytes and a NUL.
        if (task->id.size() >= kTaskIdCapacity) {
            throw std::runtime_error("Task id too long: " + task->id);
        }
        pendingTasks.push_back(std::move(task));
    }
}

}  // namespace kv
