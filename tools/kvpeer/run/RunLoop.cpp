#include "tools/kvpeer/run/RunLoop.h"

#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

namespace {

using std::chrono::milliseconds;

// Every wait on the runner is cut into slices of this length, so that the loop notices a runner
// that has exited and a stop request soon.
constexpr milliseconds kReportSlice(100);
// While text is relayed, reports are only looked at between the text's pumps, which wait for
// the text themselves.
constexpr milliseconds kBusyReportSlice(0);
// During the grace, a runner in the middle of a report must not be kept waiting for it.
constexpr milliseconds kGraceSlice(20);
// Once every report is in and the summary is out, what is left is the runner's end: looks this
// short see it within a few ms, and cost little while they last (the runner's last steps).
constexpr milliseconds kEndSlice(5);

void take(RunModel& model, RunnerControl& runner, RunSide& side, const peer::Report& report) {
    side.launcherNews(model);
    if (const auto task = runner.reportedTask()) {
        model.reportAt(*task, report.taskId, report.exitCode, report.lastTask, runner.seconds());
    } else {
        model.report(report.taskId, report.exitCode, report.lastTask, runner.seconds());
    }
}

// Leaves the records' waits unlimited again when the loop is done with them.
struct WaitsEnded {
    RunnerControl& runner;
    ~WaitsEnded() { runner.endWaitsWhen(nullptr); }
};

}  // namespace

int runLoop(RunModel& model, RunnerControl& runner, RunSide& side, TextStream& text,
            const LoopSettings& settings) {
    int stopRequest = 0;
    // Garbage in a word of the records, or a lock whose holder is gone, can keep a wait on them
    // from ever ending by itself: each ends as soon as the loop has something to do about it.
    const WaitsEnded waitsEnded{runner};
    // The timeout is due as a stop request is: a wait stuck past it ends, and the loop cuts the
    // run off.
    const std::optional<double> timeout = model.settings().timeoutSeconds;
    runner.endWaitsWhen([&side, &runner, timeout] {
        return side.stopRequest() != 0 || (timeout && runner.seconds() >= *timeout);
    });
    for (;;) {
        stopRequest = side.stopRequest();
        if (stopRequest != 0) {
            model.interrupt(runner.seconds(), stopExitCode(stopRequest),
                            stopRequestName(stopRequest));
            break;
        }
        model.timePassed(runner.seconds());
        if (model.cutOff()) break;
        // The runner waits for each report to be taken, so once it is seen gone and one more
        // look found no report, nothing is left to take.
        const bool runnerGone = !runner.running();
        // A report that comes all the same once the run is closed is still taken: the runner
        // would wait for it. A runner seen gone can have left only a report it put before it
        // was killed, which is there at once.
        milliseconds slice = text.busy() ? kBusyReportSlice : kReportSlice;
        if (model.closed() && !text.busy()) slice = kEndSlice;
        if (runnerGone) slice = milliseconds(0);
        const auto report = runner.takeReport(slice);
        if (report) take(model, runner, side, *report);
        const bool textDone = text.done();
        if (model.reportsComplete() && !model.closed() && textDone) {
            model.close(runner.seconds());
        }
        side.launcherNews(model);
        text.pump(model, runner.seconds());
        if (runnerGone && !report) break;
    }

    if (model.cutOff()) {
        runner.passStop(stopRequest != 0 ? stopRequest : settings.timeoutRequest);
        // Every process of the run, not only the runner, gets the grace period: a task may
        // need a moment to clean up after the request.
        const double graceEnd = runner.seconds() + settings.graceSeconds;
        // After the timeout any stop request ends the grace; after a stop request, a second.
        const auto endNow = [&] {
            return stopRequest != 0 ? side.repeated() : side.stopRequest() != 0;
        };
        runner.endWaitsWhen([&] { return endNow() || runner.seconds() >= graceEnd; });
        for (;;) {
            // A report that comes now still counts.
            if (const auto late = runner.takeReport(kGraceSlice)) {
                take(model, runner, side, *late);
            }
            // Asked at every look: on POSIX it also reaps what of the run ended as KvPeer's child,
            // which would otherwise keep its task's process group from ever being seen empty.
            const bool left = runner.leftBehind();
            if (!left && !runner.running()) break;
            if (runner.seconds() >= graceEnd || endNow()) break;
        }
        if (runner.running() || runner.leftBehind()) runner.kill();
    }
    const RunnerExit exit = runner.wait();
    model.runnerEnded(exit, runner.seconds());
    return stopRequest;
}

}  // namespace kv::kvpeer
