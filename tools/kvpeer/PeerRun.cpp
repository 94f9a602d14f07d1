#include "tools/kvpeer/PeerRun.h"

#include <algorithm>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "peer/Peer.h"
#include "tools/kvpeer/format/Console.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/launch/SliceRun.h"
#include "tools/kvpeer/plan/PlanCommands.h"
#include "tools/kvpeer/plan/RunPlan.h"
#include "tools/kvpeer/profile/ProfileTasks.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/reports/HtmlReport.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/reports/TraceReport.h"
#include "tools/kvpeer/run/RunLoop.h"
#include "tools/kvpeer/run/RunModel.h"
#include "tools/kvpeer/run/SliceSchedule.h"
#include "tools/kvpeer/system/Litter.h"
#include "tools/kvpeer/system/PeerPlatform.h"
#include "tools/kvpeer/system/ProcessRoom.h"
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

std::string startLine(const RunPlan& plan, const ProfileTasks& profile,
                      const std::string& instance) {
    std::string line = "KvPeer: running " + plan.profileName + " as instance " + instance;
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
// to KvPeer's own console once it no longer does.
class ChannelOutput : public ConsoleOutput {
  public:
    ChannelOutput(OutputChannel& output, Console& direct) : channel(output), console(direct) {}
    void line(const std::string& text) override { channel.addLine(text); }
    void closing(const std::string& text) override { channel.finish(text); }
    void afterRun(const std::string& text) override { console.print(text); }
    void error(const std::string& text) override { console.errorLine(text); }

  private:
    OutputChannel& channel;
    Console& console;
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

// The report files of a plan and their reporters. The files are opened at once: one that cannot
// be (ReportRefused, std::runtime_error) stops KvPeer before anything runs. A write that fails
// later is said once and the run goes on.
class ReportSet {
  public:
    ReportSet(RunModel& model, const ReportNames& names, Console& console)
        : junitFile(open(model, names.junit, "JUnit file", looksLikeJUnitReport, console)),
          traceFile(open(model, names.trace, "trace file", looksLikeTraceReport, console)),
          htmlFile(open(model, names.html, "HTML report", looksLikeHtmlReport, console)),
          jsonFile(open(model, names.json, "JSON file", looksLikeJsonReport, console)) {}

    // After the console reporter; the JSON reporter goes last (RunModel.h).
    void observe(RunModel& model) {
        if (junitFile) model.addObserver(junit.emplace(*junitFile));
        if (traceFile) model.addObserver(trace.emplace(*traceFile));
        if (htmlFile) model.addObserver(html.emplace(*htmlFile));
        if (jsonFile) model.addObserver(json.emplace(*jsonFile));
    }

  private:
    static std::unique_ptr<ReportFile> open(RunModel& model, const std::optional<std::string>& name,
                                            const std::string& what, ReportRecogniser isOwnKind,
                                            Console& console) {
        if (!name) return nullptr;
        return std::make_unique<ReportFile>(
            model, std::make_unique<AsideTarget>(*name, what, isOwnKind),
            [&console](const std::string& message) { console.say(message); });
    }

    std::unique_ptr<ReportFile> junitFile;
    std::unique_ptr<ReportFile> traceFile;
    std::unique_ptr<ReportFile> htmlFile;
    std::unique_ptr<ReportFile> jsonFile;
    std::optional<JUnitReporter> junit;
    std::optional<TraceReporter> trace;
    std::optional<HtmlReporter> html;
    std::optional<JsonReporter> json;
};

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
    void endWaitsWhen(std::function<bool()> check) override {
        segments.setStopCheck(std::move(check));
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
    using Source = std::function<std::vector<launch::ChannelEvent>()>;
    // `positions`: where each task of the model stands in the whole profile, as the launchers
    // name them; `source`: the events (null: none).
    LaunchFeed(const std::vector<std::size_t>& positions, Source source)
        : events(std::move(source)) {
        for (std::size_t task = 0; task < positions.size(); ++task) tasks[positions[task]] = task;
    }
    // The runner starts now: the events' times count from here.
    void started() { startMicros = launch::channelNow(); }
    void feed(RunModel& model) {
        if (!events) return;
        for (const launch::ChannelEvent& event : events()) {
            const auto task = tasks.find(event.position);
            if (task == tasks.end()) continue;
            model.launcherSaid(task->second, event.kind, event.attempt,
                               static_cast<double>(event.micros - startMicros) / 1e6, event.code);
        }
    }
    // With several runners the events are taken by SliceRun, which needs them first.
    void takeFrom(Source source) { events = std::move(source); }

  private:
    Source events;
    std::map<std::size_t, std::size_t> tasks;
    std::int64_t startMicros = 0;
};

// The run's segments. A name given with --instance that cannot be used is the user's to change:
// the message names the option.
std::unique_ptr<peer::PeerSegments> createSegments(const std::string& instance, bool given) {
    try {
        return std::make_unique<peer::PeerSegments>(instance);
    } catch (const std::exception& e) {
        if (!given) throw;
        throw std::runtime_error("option '--instance': cannot create the segments of instance '" +
                                 instance + "': " + e.what());
    }
}

// The tasks of the model (positions in its profile, from 0) in the order of `order` (positions
// in the whole profile, from 1), given `positions`, the model's tasks' places in the whole
// profile, in ascending order.
std::vector<std::size_t> modelOrder(const std::vector<std::size_t>& order,
                                    const std::vector<std::size_t>& positions) {
    std::vector<std::size_t> tasks;
    tasks.reserve(order.size());
    for (const std::size_t position : order) {
        const auto found = std::lower_bound(positions.begin(), positions.end(), position);
        if (found != positions.end() && *found == position) {
            tasks.push_back(static_cast<std::size_t>(found - positions.begin()));
        }
    }
    return tasks;
}

// The bytes of a regular file; nullopt for anything else.
std::optional<std::string> regularFileText(const std::string& path) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return std::nullopt;
    return text.str();
}

// Everything the plan is made from, read once: every part of KvPeer that needs the profile takes
// it from here.
PlanInputs readInputs(const Options& options) {
    PlanInputs inputs{readProfileTasks(options.profile), std::nullopt};
    if (options.rerunFailed) inputs.earlierReport = regularFileText(*options.rerunFailed);
    return inputs;
}

class RealSide : public RunSide {
  public:
    RealSide(StopRequests& requests, LaunchFeed& launchFeed) : stops(requests), feed(launchFeed) {}
    void launcherNews(RunModel& model) override { feed.feed(model); }
    int stopRequest() override { return stops.pending(); }
    bool repeated() override { return stops.repeated(); }

  private:
    StopRequests& stops;
    LaunchFeed& feed;
};

// The text of a run on its way into the output segment: KvPeer's lines, the status line or the
// progress lines, and the text of --text (`text`; null: none).
class RelayedText : public TextStream {
  public:
    RelayedText(OutputChannel& channel, TextSource* source, bool status,
                double progressEverySeconds)
        : output(channel),
          text(source),
          liveStatus(status),
          progressEvery(asDuration(progressEverySeconds)),
          lastStatus(Clock::now()),
          lastProgress(Clock::now()) {}
    // While there is text to relay, reports are only looked for between pumps, which wait for
    // the text themselves.
    bool busy() override {
        return !output.closed() && (output.hasQueued() || (text != nullptr && !text->atEnd()));
    }
    bool done() override {
        if (text == nullptr) return true;
        output.refill(*text);
        return text->atEnd();
    }
    void pump(const RunModel& model, double seconds) override {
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
    OutputChannel& output;
    TextSource* text;
    bool liveStatus;
    Clock::duration progressEvery;
    Clock::time_point lastStatus;
    Clock::time_point lastProgress;
};

// The hint after the runner's own line on a failure of its own: what its message is about.
void sayRunnerHint(const RunModel& model, const RunnerEnd& end, const std::string& profileName,
                   Console& console) {
    const FailureStage* failure = runnerFailure(end.exitCode);
    if (model.cutOff() || end.killedBy != 0 || failure == nullptr) return;
    std::optional<std::string> hint;
    if (failure->stage == Stage::ProfileCheck || failure->stage == Stage::ProfileLoad) {
        hint = explainProfileFailure(model.profile(), profileName,
                                     failure->stage == Stage::ProfileCheck);
    } else if (failure->stage == Stage::TaskRun) {
        hint = explainTaskExecutionFailure(model.profile());
    }
    if (hint) console.say(*hint);
}

// Runs a plan of kind run.
RunOutcome runPlanned(const Options& options, RunPlan plan, StopRequests& stopRequests,
                      Console& console) {
    const fs::path runnerPath = options.runner ? fs::path(*options.runner) : runnerBesideSelf();
    if (!fs::exists(runnerPath)) throw std::runtime_error("no runner at " + runnerPath.string());
    // A run that needs more processes at once than the user may start goes no further: started,
    // it would fail after thousands of its tasks had started.
    checkProcessRoom(plan, processRoomNow());

    std::unique_ptr<TextSource> text;
    if (options.textFile) text = std::make_unique<TextSource>(*options.textFile);

    // Held from before this run makes anything a KvPeer killed outright would leave until after
    // all of it is gone, under the instance name KvPeer makes even when --instance names the
    // segments: what its name says is this run's is left alone while it runs (Litter.h).
    const std::string madeInstance = makeInstanceName();
    const RunLock runLock(madeInstance);

    // The runner reads a derived profile of the chosen tasks, each started by the launcher when a
    // control needs it; its folder goes only after the runner and its tasks have (it is
    // declared before them).
    std::optional<LaunchRun> launchRun;
    if (plan.derivedProfile)
        launchRun.emplace(plan.profile.dom.get(), plan.profileName, plan.launch);
    const std::string& runnerProfile = launchRun ? launchRun->runnerProfile() : plan.profileName;
    LaunchFeed launchFeed(plan.positions, launchRun ? LaunchFeed::Source([&launchRun] {
                              return launchRun->takeEvents();
                          })
                                                    : LaunchFeed::Source());
    const std::vector<std::size_t> order = modelOrder(plan.order, plan.positions);

    std::vector<std::string> warnings = plan.profile.warnings();
    if (launchRun) {
        warnings.insert(warnings.end(), launchRun->warnings().begin(), launchRun->warnings().end());
    }
    // The reports read the tasks' output only through the folder as it is now.
    plan.profile.keepOutputFolder();
    RunModel model(std::move(plan.profile), plan.run);
    // For the hint lines after a failure.
    const ProfileTasks& tasks = model.profile();

    // What KvPeers killed outright left, before this run adds its own.
    const std::vector<std::string> reportNames = plan.reports.given();
    if (const auto removed = removeLitter({reportNames.begin(), reportNames.end()})) {
        console.say(*removed);
    }
    ReportSet reports(model, plan.reports, console);

    const std::string instance = options.instance.value_or(madeInstance);
    // Declared before the runner, so that a runner still running when this function throws is
    // ended before the segments go.
    const std::unique_ptr<peer::PeerSegments> ownSegments =
        createSegments(instance, options.instance.has_value());
    peer::PeerSegments& segments = *ownSegments;
    OutputChannel output(segments);
    const StatusOnConsole statusOnConsole(console, output);

    ChannelOutput consoleOutput(output, console);
    ConsoleReporter consoleReporter(consoleOutput, {plan.outputOnFailure}, tasks);
    model.addObserver(consoleReporter);
    reports.observe(model);

    for (const std::string& warning : warnings) console.warn(warning);
    output.addLine(startLine(plan, tasks, instance));

    RealSide side(stopRequests, launchFeed);
    const bool onTerminal = standardOutputIsTerminal();
    // A status line at the bottom of a terminal shows that the run goes on, from its start; off
    // a terminal, a line now and then keeps a long run from looking like a hang.
    RelayedText relayed(output, text.get(), plan.statusOnTerminal && onTerminal,
                        onTerminal ? 0 : plan.progressEverySeconds);
    const LoopSettings loopSettings{plan.graceSeconds, timeoutStopRequest()};

    if (launchRun && launchRun->sliced()) {
        std::vector<bool> reportable;
        std::vector<std::string> ids;
        for (const ProfileTask& task : tasks.tasks) {
            reportable.push_back(!task.id.empty());
            ids.push_back(task.id);
        }
        SliceSchedule schedule(order, reportable, plan.launch.jobs);
        launchFeed.started();
        SliceRun control(
            *launchRun, schedule,
            {runnerPath, &segments, [] { return makeInstanceName(); }, plan.positions,
             std::move(ids), [&console](const std::string& line) { console.print(line + "\n"); }});
        launchFeed.takeFrom([&control] { return control.takeEvents(); });
        const int stopRequest = runLoop(model, control, side, relayed, loopSettings);
        sayRunnerHint(model, control.end(), plan.profileName, console);
        return {model.summary().exitCode, stopRequest};
    }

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
    const int stopRequest = runLoop(model, control, side, relayed, loopSettings);
    sayRunnerHint(model, runnerEnd(runner), plan.profileName, console);
    return {model.summary().exitCode, stopRequest};
}

}  // namespace

RunOutcome runPeer(const Options& options, Console& console) {
    StopRequests stopRequests;
    RunPlan plan = planRun(options, readInputs(options));
    switch (plan.kind) {
        case PlanKind::list:
            listTasks(plan, console);
            return {0, 0};
        case PlanKind::nothingChosen:
            sayNothingChosen(plan, console);
            return {0, 0};
        case PlanKind::run:
            break;
    }
    return runPlanned(options, std::move(plan), stopRequests, console);
}

}  // namespace kv::kvpeer
