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
#include "tools/peer_cli/HtmlReport.h"
#include "tools/peer_cli/LaunchRun.h"
#include "tools/peer_cli/OutputChannel.h"
#include "tools/peer_cli/PeerPlatform.h"
#include "tools/peer_cli/ProfileTasks.h"
#include "tools/peer_cli/RunRecord.h"
#include "tools/peer_cli/SafeText.h"
#include "tools/peer_cli/TextSource.h"
#include "tools/peer_cli/TraceReport.h"

namespace kv::peercli {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Every wait on the runner is cut into slices of this length, so that the loop notices a runner
// that has exited and a stop request soon.
constexpr milliseconds kReportSlice(100);
// While there is text to relay, reports are only looked for between pumps, which wait for the
// text themselves.
constexpr milliseconds kPumpLimit(50);
// How often the live status line is redrawn.
constexpr milliseconds kStatusInterval(250);
// KvPeer's exit code when --timeout ended the run, as timeout(1) has it.
constexpr int kTimedOutExit = 124;

std::string freshInstanceName() {
    std::random_device random;
    std::ostringstream name;
    name << "KvPeer-" << boost::this_process::get_id() << '-' << std::hex << random();
    return name.str();
}

fs::path runnerBesideSelf() {
    const fs::path self = boost::dll::program_location();
    // The runner carries the same executable suffix as KvPeer itself.
    const std::string name = "KvTaskRunner" + self.extension().string();
    const fs::path beside = self.parent_path() / name;
    // An installed POSIX tree keeps the runner in libexec; the folder is taken relative to
    // KvPeer's own, so that the tree may move. Without either, the error names the first.
    const fs::path installed = self.parent_path() / KV_RUNNER_FROM_KVPEER / name;
    return fs::exists(beside) || !fs::exists(installed) ? beside : installed;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool stillRunning(platform::ChildProcess& runner) {
    std::error_code ec;
    // A status query that fails cannot see the runner any more: treat it as gone.
    return runner.running(ec) && !ec;
}

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string startLine(const Options& options, const ProfileTasks& profile,
                      const std::string& instance) {
    std::string line = "KvPeer: running " + options.profile + " as instance " + instance;
    if (profile.readable) {
        line += ": " + plural(profile.tasks.size(), "task") + ", " +
                std::to_string(profile.reportable()) + " with an id";
    }
    return terminalSafe(line) + "\n";
}

std::string tenths(double seconds) {
    const std::string digits = std::to_string(static_cast<long long>(seconds * 10));
    return (digits.size() < 2 ? "0" : digits.substr(0, digits.size() - 1)) + "." + digits.back();
}

// The ids of the tasks not reported yet, joined by ", ", as many as fit `width` (at most
// `most`), the rest counted.
std::string runningIds(const ProfileTasks& profile, std::size_t width, std::size_t most) {
    const std::vector<std::size_t> waiting = profile.unmatched();
    std::string ids;
    std::size_t shown = 0;
    for (const std::size_t position : waiting) {
        const std::string& id = profile.tasks[position].id;
        const std::size_t left = waiting.size() - shown - 1;
        const std::string more = left == 0 ? "" : ", +" + std::to_string(left) + " more";
        if (shown == most || ids.size() + 2 + id.size() + more.size() > width) {
            return ids + (shown == 0 ? "" : ", ") + "+" + std::to_string(waiting.size() - shown) +
                   " more";
        }
        ids += (shown == 0 ? "" : ", ") + id;
        ++shown;
    }
    return ids;
}

std::string statusLine(const ProfileTasks& profile, std::size_t reported, std::size_t expected,
                       std::size_t failed, double seconds, std::size_t width) {
    std::string line = "running: " + std::to_string(reported);
    if (expected != 0) line += " of " + std::to_string(expected);
    line += " reported, " + std::to_string(failed) + " failed, " + tenths(seconds) + " s";
    if (expected > reported) {
        const std::string head = "; still running: ";
        // One column is kept free: a line that fills the terminal wraps on some of them.
        if (line.size() + head.size() + 8 < width) {
            line += head + runningIds(profile, width - 1 - line.size() - head.size(), expected);
        }
    }
    return line;
}

// Off a terminal: the line that shows a long run going on, every --progress-every seconds.
std::string progressNote(const ProfileTasks& profile, std::size_t reported, std::size_t expected,
                         std::size_t failed, double seconds) {
    constexpr std::size_t kMostIds = 20;
    std::string line = "KvPeer: " + tenths(seconds) + " s elapsed, " + std::to_string(reported);
    if (expected != 0) line += " of " + std::to_string(expected);
    line += " reported, " + std::to_string(failed) + " failed";
    if (expected > reported) {
        line += "; still running: " + runningIds(profile, std::string::npos / 2, kMostIds);
    }
    if (profile.withoutId() != 0) {
        line += " (" + plural(profile.withoutId(), "task") + " without an Id, never reported)";
    }
    return terminalSafe(line) + "\n";
}

Clock::duration asDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

RunOutcome runPeer(const Options& options) {
    StopRequests stopRequests;

    ProfileTasks profile = readProfileTasks(options.profile);
    const std::size_t expected = profile.reportable();
    std::vector<std::string> ids;
    for (const auto& task : profile.tasks) ids.push_back(task.id);
    const Columns columns = columnsFor(expected, ids);

    const fs::path runnerPath = options.runner ? fs::path(*options.runner) : runnerBesideSelf();
    if (!fs::exists(runnerPath)) throw std::runtime_error("no runner at " + runnerPath.string());

    // The files first: a name that cannot be written stops KvPeer before anything runs.
    std::optional<JsonReportFile> json;
    if (options.jsonFile) json.emplace(*options.jsonFile);
    if (options.junitFile) checkWritable(*options.junitFile);
    if (options.traceFile) checkTraceFile(*options.traceFile);
    if (options.htmlFile) checkHtmlFile(*options.htmlFile);
    std::unique_ptr<TextSource> text;
    if (options.textFile) text = std::make_unique<TextSource>(*options.textFile);

    // The runner reads a derived profile whose tasks run on Slurm; its folder goes only after
    // the runner and its tasks have (it is declared before them).
    std::optional<LaunchRun> launchRun;
    if (options.slurm) {
        LaunchSettings settings;
        settings.slurm = options.slurm;
        settings.grace = options.graceSeconds;
        launchRun.emplace(options.profile, settings);
    }
    const std::string& runnerProfile = launchRun ? launchRun->runnerProfile() : options.profile;

    const std::string instance = options.instance.value_or(freshInstanceName());
    // Declared before the runner, so that a runner still running when this function throws is
    // ended before the segments go.
    peer::PeerSegments segments(instance);
    OutputChannel output(segments);
    // The run goes on: these only say what it will lose.
    for (const std::string& warning : profile.warnings()) {
        std::cerr << "KvPeer: warning: " << terminalSafe(warning) << std::endl;
    }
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

    RunResult result;
    result.suiteName = options.profile;
    result.withoutId = profile.withoutId();
    std::size_t failed = 0;
    // Reports are complete once the report marked lastTask came, or every task with an id has
    // been reported (the last task to end may have no id), or at once when no task has one.
    bool reportsComplete = expected == 0;
    const auto record = [&](const peer::Report& report) -> const ReportEntry& {
        ReportEntry entry;
        entry.position = result.reports.size() + 1;
        entry.id = report.taskId;
        if (const auto position = profile.match(report.taskId)) {
            entry.caption = profile.tasks[*position].caption;
            entry.outputFile = profile.outputFile(*position);
        }
        entry.exitCode = report.exitCode;
        entry.seconds = secondsSince(start);
        entry.lastTask = report.lastTask;
        if (entry.exitCode != 0) ++failed;
        if (json) json->write(entry);
        result.reports.push_back(entry);
        if (entry.lastTask || result.reports.size() >= expected) reportsComplete = true;
        return result.reports.back();
    };

    bool finishQueued = false;
    // A status line at the bottom of a terminal shows that the run goes on between reports. It
    // starts with the first report: a runner that fails prints its line before any.
    const bool onTerminal = standardOutputIsTerminal();
    const bool liveStatus = !options.noStatus && onTerminal;
    Clock::time_point lastStatus;
    // Off a terminal, a line now and then keeps a long run from looking like a hang.
    const bool progressLines = !onTerminal && options.progressEverySeconds > 0;
    const Clock::duration progressEvery = asDuration(options.progressEverySeconds);
    Clock::time_point lastProgress = start;
    std::optional<Clock::time_point> deadline;
    if (options.timeoutSeconds) deadline = start + asDuration(*options.timeoutSeconds);
    int stopRequest = 0;
    for (;;) {
        stopRequest = stopRequests.pending();
        if (stopRequest != 0) {
            result.ending = RunEnding::interrupted;
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            result.ending = RunEnding::timedOut;
            break;
        }
        // The runner waits for each report to be taken, so once it is seen gone and one more
        // look found no report, nothing is left to take.
        const bool runnerGone = !stillRunning(runner);
        const bool relaying = !output.closed() && (output.hasQueued() || (text && !text->atEnd()));
        const auto report = segments.takeReport(relaying ? milliseconds(0) : kReportSlice);
        if (report) {
            const ReportEntry& entry = record(*report);
            output.addLine(progressLine(entry, expected, columns));
            if (entry.exitCode != 0 && options.outputOnFailure != 0) {
                output.addLine(outputTail(entry, options.outputOnFailure));
            }
        }
        if (text) output.refill(*text);
        if (reportsComplete && !finishQueued && (!text || text->atEnd())) {
            result.seconds = secondsSince(start);
            output.finish(summaryBlock(result, expected, columns));
            finishQueued = true;
        }
        if (liveStatus && !result.reports.empty() && !finishQueued && !output.hasQueued() &&
            Clock::now() - lastStatus >= kStatusInterval) {
            output.showStatus(
                terminalSafe(statusLine(profile, result.reports.size(), expected, failed,
                                        secondsSince(start), terminalWidth())));
            lastStatus = Clock::now();
        }
        if (progressLines && !finishQueued && Clock::now() - lastProgress >= progressEvery) {
            output.addLine(progressNote(profile, result.reports.size(), expected, failed,
                                        secondsSince(start)));
            lastProgress = Clock::now();
        }
        output.pump(kPumpLimit, text.get());
        if (runnerGone && !report) break;
    }

    const bool cutOff =
        result.ending == RunEnding::interrupted || result.ending == RunEnding::timedOut;
    if (cutOff) {
        passStopOn(runner, stopRequest != 0 ? stopRequest : timeoutStopRequest());
        // Every process of the run, not only the runner, gets the grace period: a task may
        // need a moment to clean up after the request.
        const auto graceEnd = Clock::now() + asDuration(options.graceSeconds);
        for (;;) {
            // A runner in the middle of a report must not be kept waiting for it; a report
            // that comes now still counts.
            if (const auto late = segments.takeReport(milliseconds(20))) record(*late);
            if (!stillRunning(runner) && !runLeftBehind(runner)) break;
            if (Clock::now() >= graceEnd || stopRequests.repeated()) break;
        }
        if (stillRunning(runner) || runLeftBehind(runner)) killRunner(runner);
    }
    try {
        runner.wait();
    } catch (const std::exception&) {
        // The runner has ended or was killed by now; a wait that fails had nothing to wait for.
    }
    const RunnerEnd end = runnerEnd(runner);
    // A runner ended by a signal had no chance to end its tasks: they go with its group.
    if (end.killedBy != 0) killRunner(runner);
    result.seconds = secondsSince(start);

    if (end.killedBy != 0) {
        result.runnerError = "KvTaskRunner was ended by signal " + std::to_string(end.killedBy) +
                             " (" + end.describe + ")";
    } else if (const auto failure = runnerFailure(end.exitCode)) {
        result.runnerError = std::string("KvTaskRunner failed at stage \"") + failure->name +
                             "\" (exit code " + std::to_string(failure->code);
        if (end.exitCode != failure->code)
            *result.runnerError += ", seen as " + std::to_string(end.exitCode);
        *result.runnerError += ")";
    }
    if (cutOff) {
        // Why the run was cut off comes first; how the runner then ended, after it.
        const std::string why =
            result.ending == RunEnding::timedOut
                ? "the run timed out after " + tenths(*options.timeoutSeconds) + " s"
                : std::string("KvPeer was interrupted");
        result.runnerError = result.runnerError ? why + "; " + *result.runnerError : why;
        for (const std::size_t position : profile.unmatched()) {
            result.unreported.push_back({profile.tasks[position].id,
                                         profile.tasks[position].caption,
                                         profile.outputFile(position)});
        }
    } else if (result.runnerError) {
        result.ending = RunEnding::runnerFailure;
    }
    result.exitCode = result.ending == RunEnding::timedOut ? kTimedOutExit : end.exitCode;

    if (result.runnerError) {
        // Not at the end of a status line.
        if (output.statusShown()) std::cerr << '\n';
        std::cerr << "KvPeer: " << *result.runnerError << std::endl;
        const FailureStage* failure = runnerFailure(end.exitCode);
        if (!cutOff && end.killedBy == 0 && failure != nullptr &&
            (failure->stage == Stage::ProfileCheck || failure->stage == Stage::ProfileLoad)) {
            std::cerr << "KvPeer: "
                      << terminalSafe(explainProfileFailure(options.profile,
                                                            failure->stage == Stage::ProfileCheck))
                      << std::endl;
        }
    }
    if (cutOff) {
        // The runner no longer prints: the summary of a run cut off is KvPeer's own.
        std::cout << output.statusEraser() << summaryBlock(result, expected, columns) << std::flush;
    }

    if (json) {
        for (const auto& task : result.unreported) json->writeUnreported(task, result.ending);
        json->writeSummary(result);
        json->close();
    }
    if (options.junitFile) writeJUnit(*options.junitFile, result);
    if (options.traceFile || options.htmlFile) {
        const RunView view = viewOfRun(result, profile);
        if (options.traceFile) writeTrace(*options.traceFile, view);
        if (options.htmlFile) writeHtml(*options.htmlFile, view);
    }
    return {result.exitCode, stopRequest};
}

}  // namespace kv::peercli
