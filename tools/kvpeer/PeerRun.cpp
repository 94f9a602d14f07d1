#include "tools/kvpeer/PeerRun.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "peer/Peer.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/reports/HtmlReport.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/reports/TraceReport.h"
#include "tools/kvpeer/run/RunLoop.h"
#include "tools/kvpeer/run/RunModel.h"
#include "tools/kvpeer/run/TaskSelection.h"
#include "tools/kvpeer/system/Litter.h"
#include "tools/kvpeer/system/PeerPlatform.h"
#include "tools/kvpeer/system/RunNames.h"
#include "tools/kvpeer/textstream/OutputChannel.h"
#include "tools/kvpeer/textstream/TextSource.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPumpLimit(50);
// How often the live status line is redrawn.
constexpr milliseconds kStatusInterval(250);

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

std::string startLine(const Options& options, const ProfileTasks& profile,
                      const std::string& instance) {
    std::string line = "KvPeer: running " + options.profile + " as instance " + instance;
    if (profile.readable) {
        line += ": " + plural(profile.tasks.size(), "task") + ", " +
                std::to_string(profile.reportable()) + " with an id";
    }
    return terminalSafe(line) + "\n";
}

Clock::duration asDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The console reporter's text: through the runner while it reads the output segment, straight
// to KvPeer's own streams once it no longer does.
class ChannelOutput : public ConsoleOutput {
  public:
    explicit ChannelOutput(OutputChannel& output) : channel(output) {}
    void line(const std::string& text) override { channel.addLine(text); }
    void closing(const std::string& text) override { channel.finish(text); }
    void afterRun(const std::string& text) override {
        std::cout << channel.statusEraser() << text << std::flush;
    }
    void error(const std::string& text) override {
        // Not at the end of a status line.
        if (channel.statusShown()) std::cerr << '\n';
        std::cerr << text << std::endl;
    }

  private:
    OutputChannel& channel;
};

class AsideTarget : public ReportTarget {
  public:
    AsideTarget(const fs::path& path, const std::string& what, ReportRecogniser isOwnKind)
        : file(path, what, isOwnKind) {}
    void write(std::string_view text) override { file.write(text); }
    void commit() override { file.commit(); }

  private:
    AsideFile file;
};

// The report file of an option. Throws ReportRefused or std::runtime_error when it cannot be
// opened: that stops KvPeer before anything runs. A write that fails later is said once and the run
// goes on.
std::unique_ptr<ReportFile> reportFile(RunModel& model, const std::optional<std::string>& name,
                                       const std::string& what, ReportRecogniser isOwnKind) {
    if (!name) return nullptr;
    return std::make_unique<ReportFile>(
        model, std::make_unique<AsideTarget>(*name, what, isOwnKind),
        [](const std::string& message) {
            std::cerr << "KvPeer: " << terminalSafe(message) << std::endl;
        });
}

// The real runner: its process and the control segment.
class RealRunner : public RunnerControl {
  public:
    RealRunner(platform::ChildProcess& process, peer::PeerSegments& instance,
               Clock::time_point started)
        : runner(process), segments(instance), start(started) {}
    double seconds() override { return secondsSince(start); }
    std::optional<peer::Report> takeReport(milliseconds limit) override {
        return segments.takeReport(limit);
    }
    bool running() override { return stillRunning(runner); }
    void passStop(int request) override { passStopOn(runner, request); }
    bool leftBehind() override { return runLeftBehind(runner); }
    void kill() override { killRunner(runner); }
    RunnerExit wait() override {
        try {
            runner.wait();
        } catch (const std::exception&) {
            // The runner has ended or was killed by now; a wait that fails had nothing to wait
            // for.
        }
        const RunnerEnd end = runnerEnd(runner);
        // A runner ended by a signal had no chance to end its tasks: they go with it.
        if (end.killedBy != 0) killRunner(runner);
        return {end.exitCode, end.killedBy, end.describe};
    }

  private:
    platform::ChildProcess& runner;
    peer::PeerSegments& segments;
    Clock::time_point start;
};

// The launchers' channel as the model takes it: each event by the task's position among the
// tasks handed to the runner, at seconds since the runner's start.
class LaunchFeed {
  public:
    // `positions`: where each task of the model stands in the whole profile, as the launchers
    // name them.
    LaunchFeed(LaunchRun* run, const std::vector<std::size_t>& positions) : launchRun(run) {
        for (std::size_t task = 0; task < positions.size(); ++task) tasks[positions[task]] = task;
    }
    // The runner starts now: the events' times count from here.
    void started() { startMicros = launch::channelNow(); }
    void feed(RunModel& model) {
        if (launchRun == nullptr) return;
        for (const launch::ChannelEvent& event : launchRun->takeEvents()) {
            const auto task = tasks.find(event.position);
            if (task == tasks.end()) continue;
            model.launcherSaid(task->second, event.kind, event.attempt,
                               static_cast<double>(event.micros - startMicros) / 1e6);
        }
    }

  private:
    LaunchRun* launchRun;
    std::map<std::size_t, std::size_t> tasks;
    std::int64_t startMicros = 0;
};

// The bytes of a regular file; nullopt for anything else (a pipe is read by the runner alone).
std::optional<std::string> regularFileText(const std::string& path) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return std::nullopt;
    return text.str();
}

// Which tasks go to the runner (by position; empty: every task), by --select, --exclude and
// --rerun-failed. Throws SelectionError.
std::vector<bool> chosenTasks(const Options& options, const ProfileTasks& profile,
                              const std::optional<std::string>& profileText) {
    std::vector<bool> chosen;
    if (!options.select.empty() || !options.exclude.empty()) {
        chosen = chooseTasks(profile.tasks, options.select, options.exclude);
    }
    if (options.rerunFailed) {
        const std::optional<std::string> report = regularFileText(*options.rerunFailed);
        if (!report) {
            throw SelectionError("option '--rerun-failed': cannot read " + *options.rerunFailed);
        }
        if (!profileText) {
            throw SelectionError("option '--rerun-failed': the profile " + options.profile +
                                 " is not a file KvPeer can read");
        }
        chosen =
            bothChosen(chosen, failedInReport(*report, profile.tasks, profileDigest(*profileText)));
    }
    return chosen;
}

// --list: each chosen task with its position in the whole profile, id, tool and caption.
std::string taskList(const ProfileTasks& profile, const std::vector<std::size_t>& positions,
                     std::size_t total) {
    std::size_t idWidth = 1;
    std::size_t toolWidth = 0;
    for (const auto& task : profile.tasks) {
        idWidth = std::max(idWidth, displayWidth(terminalSafe(task.id)));
        toolWidth = std::max(toolWidth, displayWidth(terminalSafe(task.tool)));
    }
    const std::size_t positionWidth = std::to_string(total).size() + 2;
    std::string text;
    for (std::size_t i = 0; i < profile.tasks.size(); ++i) {
        const ProfileTask& task = profile.tasks[i];
        std::string line = padRight("[" + std::to_string(positions[i]) + "]", positionWidth) + " " +
                           padRight(task.id.empty() ? "-" : terminalSafe(task.id), idWidth) + "  " +
                           padRight(terminalSafe(task.tool), toolWidth) + "  " +
                           terminalSafe(task.caption);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text + std::to_string(profile.tasks.size()) + " of " + plural(total, "task") +
           " would run\n";
}

class RealSide : public RunSide {
  public:
    RealSide(StopRequests& requests, OutputChannel& channel, TextSource* source, bool status,
             double progressEverySeconds, LaunchFeed& launchFeed)
        : stops(requests),
          output(channel),
          text(source),
          liveStatus(status),
          progressEvery(asDuration(progressEverySeconds)),
          lastStatus(Clock::now()),
          lastProgress(Clock::now()),
          feed(launchFeed) {}
    void launcherNews(RunModel& model) override { feed.feed(model); }
    int stopRequest() override { return stops.pending(); }
    bool repeated() override { return stops.repeated(); }
    // While there is text to relay, reports are only looked for between pumps, which wait for
    // the text themselves.
    bool busy() override {
        return !output.closed() && (output.hasQueued() || (text != nullptr && !text->atEnd()));
    }
    bool textDone() override {
        if (text == nullptr) return true;
        output.refill(*text);
        return text->atEnd();
    }
    void between(const RunModel& model, double seconds) override {
        if (liveStatus && !model.closed() && !output.hasQueued() &&
            Clock::now() - lastStatus >= kStatusInterval) {
            output.showStatus(statusLine(model, seconds, terminalWidth()));
            lastStatus = Clock::now();
        }
        if (progressEvery.count() > 0 && !model.closed() &&
            Clock::now() - lastProgress >= progressEvery) {
            output.addLine(progressNote(model, seconds));
            lastProgress = Clock::now();
        }
        output.pump(kPumpLimit, text);
    }

  private:
    StopRequests& stops;
    OutputChannel& output;
    TextSource* text;
    bool liveStatus;
    Clock::duration progressEvery;
    Clock::time_point lastStatus;
    Clock::time_point lastProgress;
    LaunchFeed& feed;
};

}  // namespace

RunOutcome runPeer(const Options& options) {
    StopRequests stopRequests;

    // The one reading of the profile: every part of KvPeer that needs it takes it from here.
    ProfileTasks profile = readProfileTasks(options.profile);
    const std::optional<std::string> profileText = regularFileText(options.profile);
    const std::size_t total = profile.tasks.size();
    const std::vector<bool> chosen = chosenTasks(options, profile, profileText);
    // From here on the profile holds the chosen tasks; `positions` says where they stand in the
    // whole profile, as the launchers name them.
    const std::vector<std::size_t> positions = profile.keepChosen(chosen);
    if (options.list) {
        // Without the runner, nobody else would say why nothing is listed.
        if (!profile.readable) {
            throw std::runtime_error("--list: cannot read " + options.profile + ": " +
                                     profile.readError);
        }
        std::cout << taskList(profile, positions, total) << std::flush;
        return {0, 0};
    }
    if (!chosen.empty() && profile.tasks.empty()) {
        std::cout << (options.rerunFailed
                          ? "KvPeer: nothing to rerun: every task passed in " + *options.rerunFailed
                          : std::string("KvPeer: no task is chosen"))
                  << std::endl;
        return {0, 0};
    }

    const fs::path runnerPath = options.runner ? fs::path(*options.runner) : runnerBesideSelf();
    if (!fs::exists(runnerPath)) throw std::runtime_error("no runner at " + runnerPath.string());

    std::unique_ptr<TextSource> text;
    if (options.textFile) text = std::make_unique<TextSource>(*options.textFile);

    // The runner reads a derived profile of the chosen tasks, each started by the launcher when a
    // control needs it; its folder goes only after the runner and its tasks have (it is
    // declared before them).
    LaunchSettings launchSettings;
    launchSettings.chosen = chosen;
    launchSettings.slurm = options.slurm;
    launchSettings.jobs = options.jobs;
    launchSettings.taskTimeout = options.taskTimeoutSeconds;
    launchSettings.retries = options.retries;
    launchSettings.captureStderr = options.captureStderr;
    launchSettings.grace = options.graceSeconds;
    std::optional<LaunchRun> launchRun;
    if (!chosen.empty() || launchSettings.needsLauncher()) {
        launchRun.emplace(profile.tree.get(), options.profile, launchSettings);
    }
    const std::string& runnerProfile = launchRun ? launchRun->runnerProfile() : options.profile;
    LaunchFeed launchFeed(launchRun ? &*launchRun : nullptr, positions);

    RunSettings settings;
    settings.suiteName = options.profile;
    if (profileText) settings.profileDigest = profileDigest(*profileText);
    settings.timeoutSeconds = options.timeoutSeconds;
    settings.stopOnFailure = options.stopOnFailure;
    settings.jobSlots = options.jobs != 0;
    std::vector<std::string> warnings = profile.warnings();
    if (launchRun) {
        warnings.insert(warnings.end(), launchRun->warnings().begin(), launchRun->warnings().end());
    }
    RunModel model(std::move(profile), settings);
    // Without a tree, for the hint lines after a failure.
    const ProfileTasks& tasks = model.profile();

    // What KvPeers killed outright left, before this run adds its own.
    std::vector<fs::path> reportNames;
    for (const auto* name :
         {&options.jsonFile, &options.junitFile, &options.traceFile, &options.htmlFile}) {
        if (*name) reportNames.emplace_back(**name);
    }
    if (const auto removed = removeLitter(reportNames)) {
        std::cerr << "KvPeer: " << terminalSafe(*removed) << std::endl;
    }

    // The files first: a name that cannot be written stops KvPeer before anything runs.
    const std::unique_ptr<ReportFile> junitFile =
        reportFile(model, options.junitFile, "JUnit file", looksLikeJUnitReport);
    const std::unique_ptr<ReportFile> traceFile =
        reportFile(model, options.traceFile, "trace file", looksLikeTraceReport);
    const std::unique_ptr<ReportFile> htmlFile =
        reportFile(model, options.htmlFile, "HTML report", looksLikeHtmlReport);
    const std::unique_ptr<ReportFile> jsonFile =
        reportFile(model, options.jsonFile, "JSON file", looksLikeJsonReport);

    const std::string instance = options.instance.value_or(makeInstanceName());
    // Declared before the runner, so that a runner still running when this function throws is
    // ended before the segments go.
    peer::PeerSegments segments(instance);
    OutputChannel output(segments);

    ChannelOutput consoleOutput(output);
    ConsoleReporter console(consoleOutput, {options.outputOnFailure}, tasks);
    model.addObserver(console);
    std::optional<JUnitReporter> junit;
    if (junitFile) model.addObserver(junit.emplace(*junitFile));
    std::optional<TraceReporter> trace;
    if (traceFile) model.addObserver(trace.emplace(*traceFile));
    std::optional<HtmlReporter> html;
    if (htmlFile) model.addObserver(html.emplace(*htmlFile));
    std::optional<JsonReporter> json;
    if (jsonFile) model.addObserver(json.emplace(*jsonFile));

    // The run goes on: these only say what it will lose.
    for (const std::string& warning : warnings) {
        std::cerr << "KvPeer: warning: " << terminalSafe(warning) << std::endl;
    }
    output.addLine(startLine(options, tasks, instance));

    const Clock::time_point start = Clock::now();
    launchFeed.started();
    platform::ChildProcess runner = startRunner(runnerPath, {runnerProfile, instance});
    // Should this function throw from here on, the runner and its tasks go with it.
    struct RunnerGuard {
        platform::ChildProcess& runner;
        ~RunnerGuard() {
            if (stillRunning(runner)) killRunner(runner);
        }
    } guard{runner};

    RealRunner control(runner, segments, start);
    const bool onTerminal = standardOutputIsTerminal();
    // A status line at the bottom of a terminal shows that the run goes on, from its start; off
    // a terminal, a line now and then keeps a long run from looking like a hang.
    RealSide side(
        stopRequests, output, text.get(), !options.noStatus && onTerminal,
        !onTerminal && options.progressEverySeconds > 0 ? options.progressEverySeconds : 0,
        launchFeed);
    const int stopRequest =
        runLoop(model, control, side, {options.graceSeconds, timeoutStopRequest()});
    const RunnerEnd end = runnerEnd(runner);

    // The hint after the runner's own line: what its message is about.
    const RunSummary summary = model.summary();
    const FailureStage* failure = runnerFailure(end.exitCode);
    if (!model.cutOff() && end.killedBy == 0 && failure != nullptr) {
        std::optional<std::string> hint;
        if (failure->stage == Stage::ProfileCheck || failure->stage == Stage::ProfileLoad) {
            hint = explainProfileFailure(tasks, options.profile,
                                         failure->stage == Stage::ProfileCheck);
        } else if (failure->stage == Stage::TaskRun) {
            hint = explainTaskExecutionFailure(tasks);
        }
        if (hint) std::cerr << "KvPeer: " << terminalSafe(*hint) << std::endl;
    }
    return {summary.exitCode, stopRequest};
}

}  // namespace kv::kvpeer
