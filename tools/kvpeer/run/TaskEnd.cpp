/*
 * Turns the record of how a task ended into the outcome that the pictures colour and the words
 * that the reports print. Both start from the kind of end, and the exit status or signal number is
 * read only where that kind gives it a meaning. The functions keep no state, and marks such as
 * flaky change neither result.
 */
#include "tools/kvpeer/run/TaskEnd.h"

#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

Outcome outcomeOf(const TaskEnd& end) noexcept {
    switch (end.kind) {
        case TaskEndKind::exited:
            // Exit status 0 passes and anything else, say 3, fails.
            return end.exitStatus == 0 ? Outcome::passed : Outcome::failed;
        case TaskEndKind::signalled:
            return Outcome::failed;
        case TaskEndKind::timedOut:
        // A run cut off and a task stopped at its own limit share one outcome here.
        case TaskEndKind::timeLimit:
            return Outcome::timedOut;
        case TaskEndKind::interrupted:
            return Outcome::interrupted;
        case TaskEndKind::neverReported:
            return Outcome::notReported;
    }
    // Reached only when kind holds a value outside the enumerators.
    return Outcome::notReported;
}

const char* outcomeName(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::passed:
            return "passed";
        case Outcome::failed:
            return "failed";
        case Outcome::timedOut:
            return "timed out";
        case Outcome::interrupted:
            return "interrupted";
        case Outcome::notReported:
            return "not reported";
    }
    return "not reported";
}

std::string endText(const TaskEnd& end, EndWords words) {
    switch (end.kind) {
        case TaskEndKind::exited:
            // The parentheses matter, since + binds tighter than ?:. Status 3 gives "exit 3" or
            // "exit code 3".
            return (words == EndWords::exitCode ? "exit code " : "exit ") +
                   std::to_string(end.exitStatus);
        case TaskEndKind::signalled:
            return "signal " + signalName(end.signal);
        case TaskEndKind::timeLimit:
        case TaskEndKind::timedOut:
            return "timed out";
        case TaskEndKind::interrupted:
            return "interrupted";
        case TaskEndKind::neverReported:
            return "never reported";
    }
    return "never reported";
}

}  // namespace kv::kvpeer
