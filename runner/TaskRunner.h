#pragma once
// The object that holds a whole run: the profile and its tasks, and the control segment through
// which every ended task is reported to the peer.

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/ProcessJob.h"
#include "profile/Task.h"
#include "runner/ControlRecord.h"

namespace kv {

class TaskRunner {
  public:
    // Without an instance name (null) no segment is opened. With one (an empty string is a name)
    // the control segment NAME + "-KvTaskRunner" is opened read-write and mapped whole.
    // Throws boost::interprocess::interprocess_exception when it cannot be opened or mapped, and
    // std::runtime_error when it is smaller than a ControlRecord.
    explicit TaskRunner(const char* instanceName);

    // Releases the mapping, then the segment (nothing is removed), then the tasks: a task whose
    // process still runs is terminated. Writes nothing into the segment. Never throws.
    ~TaskRunner();

    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Reads the profile file at `profilePath` (absolute) into the profile members below: the
    // tool table first, then the project settings and the tasks. Throws on the first problem.
    void loadProfile(std::string profilePath);

    // Starts every pending task, checks the running ones every 100 ms, moves each ended task to
    // finishedTasks and reports it, and returns the number of finished tasks whose exit status
    // is not 0. Throws when a task cannot be started or its status cannot be queried.
    // A stop request (platform/StopSignals.h) is passed on to the running tasks, which get
    // their grace to end before the rest are killed; then platform::StopRequest is thrown.
    int run();

    // Hands one report to the peer and returns when the peer has taken it (no time limit).
    // Sets lastTask when no task is running any more. Whatever this thread's wait check throws
    // (WaitCheckScope: the entry point's throws platform::StopRequest on a stop request) ends
    // any of its waits on the record: the lock, the notification, the wait for the peer; the
    // report is then left in place.
    void reportTask(const std::string& id, std::int32_t exitCode);

    // The profile model: plain data, written by loadProfile, read by run.
    boost::property_tree::ptree profileTree;
    std::map<std::string, boost::filesystem::path> tools;
    boost::filesystem::path workingDir;
    boost::filesystem::path outputDir;
    std::string stdoutFilenameSuffix;
    std::list<TaskPtr> pendingTasks;

    // Tasks move forward only: pending, running (start order), finished (order seen ended).
    std::list<TaskPtr> runningTasks;
    std::list<TaskPtr> finishedTasks;

    // The control segment; all three empty without an instance name.
    std::unique_ptr<boost::interprocess::shared_memory_object> controlSegment;
    std::unique_ptr<boost::interprocess::mapped_region> controlMapping;
    ControlRecord* controlRecord = nullptr;

    // The job the tasks are started in (platform/ProcessJob.h), set by the caller; null: none.
    platform::ProcessJob* taskJob = nullptr;

  private:
    int runTasks();
    void startTask(Task& task);
};

}  // namespace kv
