#include "tools/peer_cli/ProfileTasks.h"

#include <boost/property_tree/ptree.hpp>
#include <exception>

#include "profile/XmlDepth.h"

namespace kv::peercli {

// Counted afresh from the current list on each call, so the result drops when keepChosen removes
// tasks that have an id.
std::size_t ProfileTasks::reportable() const {
    std::size_t count = 0;
    for (const auto& task : tasks) {
        if (!task.id.empty()) ++count;
    }
    return count;
}

std::string ProfileTasks::takeCaption(const std::string& id) {
    matched.resize(tasks.size(), false);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!matched[i] && tasks[i].id == id) {
            matched[i] = true;
            return tasks[i].caption;
        }
    }
    return {};
}

ProfileTasks readProfileTasks(const std::string& path) {
    ProfileTasks result;
    try {
        // The runner refuses a profile nested deep enough to exhaust the stack; so does this.
        boost::property_tree::ptree tree;
        readProfileXml(path, tree);
        for (const auto& [name, element] : tree.get_child("BuildSet.Project")) {
            if (name != "Task") continue;
            result.tasks.push_back({element.get<std::string>("<xmlattr>.Id", ""),
                                    element.get<std::string>("<xmlattr>.Caption", "")});
        }
        result.readable = true;
    } catch (const std::exception&) {
        // The runner reads the same file and reports the problem itself.
        result.tasks.clear();
    }
    return result;
}

}  // namespace kv::peercli
