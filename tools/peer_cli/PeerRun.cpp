#include "tools/peer_cli/PeerRun.h"

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/environment.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "peer/Peer.h"
#include "tools/peer_cli/OutputChannel.h"
#include "tools/peer_cli/PeerPlatform.h"
#include "tools/peer_cli/ProfileTasks.h"
#include "tools/peer_cli/RunRecord.h"
#include "tools/peer_cli/SafeText.h"
#include "tools/peer_cli/SlurmRun.h"
#include "tools/peer_cli/TextSource.h"

namespace kv::peercli {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Every wait on the runner is cut into slices of this length, so that the loop notices a runner
// that has exited and a stop request soon.
constexpr milliseconds kReportSlice(100);
// While text waits for the runner, reports are looked for in shorter slices.
constexpr milliseconds kBusyReportSlice(10);
constexpr milliseconds kPumpLimit(50);
// How often the live status line is redrawn.
constexpr milliseconds kStatusInterval(250);
// How long a runner that was asked to stop may take before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(10);

std::string freshInstanceName() {
    std::random_device random;
    std::ostringstream name;
    name << "KvPeer-" << boost::this_process::get_id() << '-' << std::hex << random();
    return name.str();
}

fs::path runnerBesideSelf() {
    const fs::path self = boost::dll::program_location();
    // The runner carries the same executable suffix as KvPeer itself.
    return self.parent_path() / ("KvTaskRunner" + self.extension().string());
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool stillRunning(platform::ChildProcess& runner) {
    std::error_code ec;
    // A status query that fails cannot see the runner any more: treat it as gone.
    return runner.running(ec) && !ec;
}

std::string startLine(const Options& options, const ProfileTasks& profile,
                      const std::string& instance) {
    std::string line = "KvPeer: running " + options.profile + " as instance " + instance;
    if (profile.readable) {
        line += ": " + std::to_string(profile.tasks.size()) + " tasks, " +
                std::to_string(profile.reportable()) + " with an id";
    }
    return terminalSafe(line) + "\n";
}

std::string statusLine(std::size_t reported, std::size_t expected, std::size_t failed,
                       double seconds) {
    std::string line = "running: " + std::to_string(reported);
    if (expected != 0) line += " of " + std::to_string(expected);
    line += " reported, " + std::to_string(failed) + " failed, ";
    const std::string tenths = std::to_string(static_cast<long long>(seconds * 10));
    return line + (tenths.size() < 2 ? "0" : tenths.substr(0, tenths.size() - 1)) + "." +
           tenths.back() + " s";
}

}  // namespace

RunOutcome runPeer(const Options& options) {
    StopRequests stopRequests;

    ProfileTasks profile = readProfileTasks(options.profile);
    const std::size_t expected = profile.reportable();
    std::size_t idWidth = 0;
    for (const auto& task : profile.tasks) idWidth = std::max(idWidth, task.id.size());
    idWidth = std::min<std::size_t>(idWidth, 24);

    const fs::path runnerPath = options.runner ? fs::path(*options.runner) : runnerBesideSelf();
    if (!fs::exists(runnerPath)) throw std::runtime_error("no runner at " + runnerPath.string());

    // The files first: a name that cannot be written stops KvPeer before anything runs.
    std::optional<JsonReportFile> json;
    if (options.jsonFile) json.emplace(*options.jsonFile);
    if (options.junitFile) checkWritable(*options.junitFile);
    std::unique_ptr<TextSource> text;
    if (options.textFile) text = std::make_unique<TextSource>(*options.textFile);

    // The runner reads a derived profile whose tasks run on Slurm; its folder goes only after
    // the runner and its tasks have (it is declared before them).
    std::optional<SlurmRun> slurm;
    if (options.slurm) slurm.emplace(options.profile, *options.slurm);
    const std::string& runnerProfile = slurm ? slurm->runnerProfile() : options.profile;

    const std::string instance = options.instance.value_or(freshInstanceName());
    // Declared before the runner, so that a runner still running when this function throws is
    // ended before the segments go.
    peer::PeerSegments segments(instance);
    OutputChannel output(segments);
    output.addLine(startLine(options, profile, instance));

    const Clock::time_point start = Clock::now();
    platform::ChildProcess runner = startRunner(runnerPath, {runnerProfile, instance});
    // Should this function throw from here on, the runner and its tasks go with it.
    struct RunnerGuard {
        platform::ChildProcess& runner;
        ~RunnerGuard() {
            if (stillRunning(runner)) killRunner(runner);
        }
    } guard{runner};

    std::vector<ReportEntry> reports;
    std::size_t failed = 0;
    // Reports are complete once the report marked lastTask came, or every task with an id has
    // been reported (the last task to end may have no id), or at once when no task has one.
    bool reportsComplete = expected == 0;
    bool finishQueued = false;
    // A status line at the bottom of a terminal shows that the run goes on between reports. It
    // starts with the first report: a runner that fails prints its line before any.
    const bool liveStatus = !options.noStatus && standardOutputIsTerminal();
    Clock::time_point lastStatus;
    int stopRequest = 0;
    for (;;) {
        stopRequest = stopRequests.pending();
        if (stopRequest != 0) break;
        // The runner waits for each report to be taken, so once it is seen gone and one more
        // look found no report, nothing is left to take.
        const bool runnerGone = !stillRunning(runner);
        const auto report =
            segments.takeReport(output.hasQueued() ? kBusyReportSlice : kReportSlice);
        if (report) {
            ReportEntry entry;
            entry.position = reports.size() + 1;
            entry.id = report->taskId;
            entry.caption = profile.takeCaption(report->taskId);
            entry.exitCode = report->exitCode;
            entry.seconds = secondsSince(start);
            entry.lastTask = report->lastTask;
            if (entry.exitCode != 0) ++failed;
            output.addLine(progressLine(entry, expected, idWidth));
            if (json) json->write(entry);
            reports.push_back(entry);
            if (entry.lastTask || reports.size() >= expected) reportsComplete = true;
        }
        if (text) output.add(text->take());
        if (reportsComplete && !finishQueued && (!text || text->atEnd())) {
            output.finish(summaryLine(reports.size(), failed, secondsSince(start)));
            finishQueued = true;
        }
        if (liveStatus && !reports.empty() && !finishQueued && !output.hasQueued() &&
            Clock::now() - lastStatus >= kStatusInterval) {
            output.showStatus(statusLine(reports.size(), expected, failed, secondsSince(start)));
            lastStatus = Clock::now();
        }
        output.pump(kPumpLimit);
        if (runnerGone && !report) break;
    }
    const double elapsed = secondsSince(start);

    if (stopRequest != 0 && stillRunning(runner)) {
        passStopOn(runner, stopRequest);
        const auto deadline = Clock::now() + kStopGrace;
        while (stillRunning(runner) && Clock::now() < deadline) {
            // A runner in the middle of a report must not be kept waiting for it.
            segments.takeReport(milliseconds(20));
        }
        if (stillRunning(runner)) killRunner(runner);
    }
    try {
        runner.wait();
    } catch (const std::exception&) {
        // The runner has ended or was killed by now; a wait that fails had nothing to wait for.
    }
    const RunnerEnd end = runnerEnd(runner);
    // A runner ended by a signal had no chance to end its tasks: they go with its group.
    if (end.killedBy != 0) killRunner(runner);

    std::optional<std::string> runnerError;
    if (end.killedBy != 0) {
        runnerError = "KvTaskRunner was ended by signal " + std::to_string(end.killedBy) + " (" +
                      end.describe + ")";
    } else if (const auto failure = runnerFailure(end.exitCode)) {
        runnerError = std::string("KvTaskRunner failed at stage \"") + failure->name +
                      "\" (exit code " + std::to_string(failure->code);
        if (end.exitCode != failure->code)
            *runnerError += ", seen as " + std::to_string(end.exitCode);
        *runnerError += ")";
    }
    if (stopRequest != 0 && !runnerError) runnerError = "KvPeer was interrupted";
    if (runnerError) {
        // Not at the end of a status line.
        if (output.statusShown()) std::cerr << '\n';
        std::cerr << "KvPeer: " << *runnerError << std::endl;
    }

    if (json) json->close();
    if (options.junitFile) {
        writeJUnit(*options.junitFile, {options.profile, reports, elapsed, runnerError});
    }
    return {end.exitCode, stopRequest};
}

}  // namespace kv::peercli
