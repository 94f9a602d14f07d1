#include "tools/kvpeer/plan/PlanCommands.h"

#include <stdexcept>

namespace kv::kvpeer {

void listTasks(const RunPlan& plan, Console& console) {
    // Without the runner, nobody else would say why nothing is listed.
    if (!plan.profile.readable) {
        throw std::runtime_error("--list: cannot read " + plan.profileName + ": " +
                                 plan.profile.readError);
    }
    console.print(taskList(plan));
}

void sayNothingChosen(const RunPlan& plan, Console& console) {
    console.print(plan.nothingChosenLine + "\n");
}

}  // namespace kv::kvpeer
