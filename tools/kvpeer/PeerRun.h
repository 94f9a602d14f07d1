#pragma once
// One run of a profile under KvPeer: segments, runner, reports, text, and the clean-up.

#include "tools/kvpeer/options/Options.h"

namespace kv::kvpeer {

struct RunOutcome {
    int exitCode = 0;     // the runner's, as a parent sees it
    int stopRequest = 0;  // not 0: KvPeer was asked to stop and should end by that request
};

// Runs the profile of `options` to its end and returns the runner's exit code. Writes the one
// line naming the runner's failed stage on standard error. The segments are removed before it
// returns or throws. Throws std::exception when KvPeer cannot set the run up or write its files.
RunOutcome runPeer(const Options& options);

}  // namespace kv::kvpeer
