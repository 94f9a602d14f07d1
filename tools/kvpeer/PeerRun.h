#pragma once
// One run of a profile under KvPeer: segments, runner, reports, text, and the clean-up.

#include "tools/kvpeer/format/Console.h"
#include "tools/kvpeer/options/Options.h"

namespace kv::kvpeer {

struct RunOutcome {
    int exitCode = 0;     // the runner's, as a parent sees it
    int stopRequest = 0;  // not 0: KvPeer was asked to stop and should end by that request
};

// Carries out `options`: lists the chosen tasks, says that none is chosen, or runs them to the
// run's end and returns the runner's exit code, every line through `console`. The segments are
// removed before it returns or throws. Throws SelectionError when the tasks cannot be chosen,
// ReportRefused when a report file may not be written, and another std::exception when KvPeer
// cannot set the run up or write its files.
RunOutcome runPeer(const Options& options, Console& console);

}  // namespace kv::kvpeer
