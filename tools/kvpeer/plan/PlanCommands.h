#pragma once
// The commands of a plan that run nothing: --list, and a choice that left no task.

#include "tools/kvpeer/format/Console.h"
#include "tools/kvpeer/plan/RunPlan.h"

namespace kv::kvpeer {

// Prints the plan's task list. Throws std::runtime_error when the profile could not be read.
void listTasks(const RunPlan& plan, Console& console);

// Says that the choice of tasks left none to run.
void sayNothingChosen(const RunPlan& plan, Console& console);

}  // namespace kv::kvpeer
