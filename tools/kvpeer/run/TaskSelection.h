#pragma once
// Which tasks of a profile a run hands the runner: --select and --exclude (ECMAScript regular
// expressions searched for in each id, as CTest's -R and -E), and --rerun-failed (the tasks an
// earlier run's JSON report shows failed, timed out or not reported). Pure functions of the
// profile's tasks and the options, so that --list shows exactly what a run would run.

#include <boost/filesystem/path.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/kvpeer/profile/ProfileTasks.h"

namespace kv::kvpeer {

// A selection that cannot be made: a bad expression, a report of another profile. The message
// says why; KvPeer takes it as a bad command line.
class SelectionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether each task is chosen: its id matches some `select` (or none is given) and no `exclude`.
// A task without an id is chosen only when no `select` is given: no expression names it.
std::vector<bool> chooseTasks(const std::vector<ProfileTask>& tasks,
                              const std::vector<std::string>& select,
                              const std::vector<std::string>& exclude);

// Which tasks to run again after the run whose JSON report is `report` (its lines): every task
// with an id that run chose (its summary's "chosen"; without it, every task) and no report of
// that run shows passing. Reports are matched to the tasks that run chose by id, a repeated id
// to its tasks in profile order. Tasks without an id are never reported and never
// chosen. Throws SelectionError when the report has no summary naming a profile, or names one
// with another digest than `digest` (the current profile's, ProfileTasks::digest).
std::vector<bool> failedInReport(const std::string& report, const std::vector<ProfileTask>& tasks,
                                 const std::string& digest);

// a AND b, position by position; an empty vector stands for "every task".
std::vector<bool> bothChosen(const std::vector<bool>& a, const std::vector<bool>& b);

}  // namespace kv::kvpeer
