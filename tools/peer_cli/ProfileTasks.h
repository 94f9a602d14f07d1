#pragma once
// What KvPeer needs to know of a profile: its tasks' ids and captions, so that it can show a
// caption with each report and tell when every task that can be reported has been.

#include <cstddef>
#include <string>
#include <vector>

namespace kv::peercli {

struct ProfileTask {
    std::string id;  // empty: the runner never reports the task
    std::string caption;
};

struct ProfileTasks {
    bool readable = false;  // false: the profile could not be read (the runner will say why)
    std::vector<ProfileTask> tasks;

    std::size_t reportable() const;
    // The caption of the first task with `id` that has not been matched yet; empty when none.
    std::string takeCaption(const std::string& id);

  private:
    std::vector<bool> matched;
};

// Reads the tasks the way the runner does: the Task elements of BuildSet.Project, in document
// order. Never throws: a profile that cannot be read gives `readable` false and no tasks.
ProfileTasks readProfileTasks(const std::string& path);

}  // namespace kv::peercli
