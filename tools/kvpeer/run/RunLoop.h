#pragma once
// KvPeer's run loop: takes the runner's reports into the run model until the runner has ended,
// cuts the run off on a stop request or the timeout, gives every process of the run its grace,
// and ends it at once on a second request. The runner, the text and everything else the loop
// touches sit behind three small interfaces, so that tests drive the real loop with a fake runner
// and a clock of their own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "peer/Peer.h"
#include "tools/kvpeer/run/RunModel.h"

namespace kv::kvpeer {

// The runner as the loop sees it (PeerRun.cpp drives the real process and its segments).
class RunnerControl {
  public:
    virtual ~RunnerControl() = default;
    // Seconds since the runner was started.
    virtual double seconds() = 0;
    // A report, waiting up to `limit` for one.
    virtual std::optional<peer::Report> takeReport(std::chrono::milliseconds limit) = 0;
    // The task (a position in the model's profile, from 0) of the report takeReport returned
    // last, when the runner knows it (several runners, each of a part of the profile); nullopt:
    // the model matches the report by its id.
    virtual std::optional<std::size_t> reportedTask() { return std::nullopt; }
    virtual bool running() = 0;
    // Passes a stop request on to the runner alone, which passes it on to its tasks.
    virtual void passStop(int request) = 0;
    // Whether a process of the run is left; asked at every look of the grace.
    virtual bool leftBehind() = 0;
    // Ends every process of the run at once.
    virtual void kill() = 0;
    // Waits for the runner, which has ended or was killed, and says how it ended.
    virtual RunnerExit wait() = 0;
    // From now on, while `check` returns true, every wait on the shared records (for a report
    // and for the text, peer::PeerSegments::setStopCheck) ends at once; an empty one ends none.
    virtual void endWaitsWhen(std::function<bool()> check) = 0;
};

// Everything else the loop looks at between reports.
class RunSide {
  public:
    virtual ~RunSide() = default;
    // The first stop request (0: none).
    virtual int stopRequest() = 0;
    // Whether the run is to end now, without the grace (StopRequests::repeated).
    virtual bool repeated() = 0;
    // Before a report is taken into the model, and between looks: what the tasks' launchers
    // said meanwhile goes into it (RunModel::launcherSaid). A launcher says its last before it
    // ends, so before the runner reports its task.
    virtual void launcherNews(RunModel&) {}
};

// The text on its way to the runner's output: KvPeer's lines, the status line and the text of
// --text, which the loop moves on between its looks for a report.
class TextStream {
  public:
    virtual ~TextStream() = default;
    // Text waits to be relayed: reports are only looked at, not waited for, and pump() does the
    // waiting.
    virtual bool busy() = 0;
    // Moves the relayed text on; true once it has reached its end (or there is none). The run is
    // closed only then.
    virtual bool done() = 0;
    // After each look for a report: status line, progress lines, putting queued text.
    virtual void pump(const RunModel& model, double seconds) = 0;
};

struct LoopSettings {
    double graceSeconds = 10;
    // The stop request passed on when --timeout cut the run off.
    int timeoutRequest = 0;
};

// Runs until the runner has ended and tells the model how (runnerEnded). Returns the stop
// request KvPeer should end by (0: none).
int runLoop(RunModel& model, RunnerControl& runner, RunSide& side, TextStream& text,
            const LoopSettings& settings);

}  // namespace kv::kvpeer
