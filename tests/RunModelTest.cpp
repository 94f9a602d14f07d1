// KvPeer's run loop and run model driven by a fake runner on a clock of the test's own: each
// case is {profile, reports, how the runner ends, timeout, stop requests} -> {summary, JSON
// records, JUnit counts, exit code}, through the real reporters.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ProcessSetup.h"
#include "support/TestSupport.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/run/RunLoop.h"
#include "tools/kvpeer/run/RunModel.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::test {
namespace {

using namespace kvpeer;
using std::chrono::milliseconds;

// Milliseconds on the fake clock.
struct FakeReport {
    // Reports are taken strictly in the order of the list, so the times should not go down: a
    // report listed behind a later one is held back until that one has been taken.
    int at;
    std::string id;
    std::int32_t status;
    bool last;
};

// How the runner ends: by itself at `at` (-1: never by itself), or `afterStop` ms after a stop
// request was passed on (-1: it ignores the request until killed).
struct FakeEnd {
    // An own end and an end by a stop request can both be set; whichever comes first on the clock
    // decides which exit the runner shows.
    int at = -1;
    RunnerExit exit;
    int afterStop = 50;
    // The exit seen when the stop request is what ended the runner. It differs from 0, so a case
    // can tell a run that was stopped from one that ended well by itself.
    RunnerExit onStop = {1, 0, ""};
};

struct Script {
    std::vector<std::string> ids = {"a", "b"};
    std::vector<FakeReport> reports;
    FakeEnd end;
    std::optional<double> timeout;
    std::vector<int> stopsAt;
    double grace = 10;
    bool jsonFails = false;
    bool stopOnFailure = false;
    int textEndsAt = 0;  // ms; 0: no relayed text
    int stuckFrom = -1;  // ms from which every wait for a report is stuck (-1: none)
};

// An ordinary exit: signal number 0 and an empty signal name mean that no signal ended the
// process.
RunnerExit exited(int code) { return {code, 0, ""}; }

// Ends by itself at `at` ms with `exit`; a stop request ends it 50 ms later.
FakeEnd endsAt(int at, RunnerExit exit) {
    // afterStop and onStop keep their defaults, so a stop request that arrives before `at` still
    // ends this runner early, with exit code 1.
    FakeEnd end;
    end.at = at;
    end.exit = exit;
    return end;
}

// Never ends by itself; ends `afterStop` ms after a stop request (-1: only when killed).
FakeEnd onlyStopped(int afterStop) {
    // `at` stays -1, so without a stop request or a kill running() stays true, and the case needs
    // a timeout, a stop time or stop-on-failure to come to an end.
    FakeEnd end;
    end.afterStop = afterStop;
    return end;
}

// jsonFails and stopOnFailure are not parameters, because few cases need them: a caller sets them
// on the returned script, as stoppingOnFailure() does.
Script script(std::vector<std::string> ids, std::vector<FakeReport> reports, FakeEnd end,
              std::optional<double> timeout = std::nullopt, std::vector<int> stopsAt = {},
              double grace = 10) {
    Script s;
    s.ids = std::move(ids);
    s.reports = std::move(reports);
    s.end = std::move(end);
    s.timeout = timeout;
    s.stopsAt = std::move(stopsAt);
    s.grace = grace;
    return s;
}

// The same script with --stop-on-failure.
Script stoppingOnFailure(Script s) {
    // The script is taken by value, so the caller's own copy is left as it was.
    s.stopOnFailure = true;
    return s;
}

class FakeRunner : public RunnerControl {
  public:
    FakeRunner(std::vector<FakeReport> script, FakeEnd ending)
        : reports(std::move(script)), end(std::move(ending)) {}

    double seconds() override { return now / 1000.0; }
    std::optional<peer::Report> takeReport(milliseconds limit) override {
        if (stuckFrom >= 0 && now >= stuckFrom) {
            // A wait that garbage in the records keeps: only the loop's check ends it.
            while (!waitCheck || !waitCheck()) {
                now += 10;
                if (now > kForever) {
                    stuckForever = true;
                    return std::nullopt;
                }
            }
            return std::nullopt;
        }
        const int until = now + static_cast<int>(limit.count());
        if (next < reports.size() && reports[next].at <= until && deliverable(reports[next].at)) {
            const FakeReport& r = reports[next++];
            now = std::max(now, r.at);
            return peer::Report{r.id, r.status, r.last};
        }
        now = until;
        return std::nullopt;
    }
    bool running() override { return !endedAt() || now < *endedAt(); }
    void passStop(int request) override {
        passed.push_back(request);
        if (end.afterStop >= 0 && running()) {
            stoppedAt = now + end.afterStop;
        }
    }
    bool leftBehind() override { return false; }
    void kill() override {
        if (!running()) return;
        killedAt = now;
    }
    RunnerExit wait() override {
        if (killedAt) return killedExit();
        if (stoppedAt && (end.at < 0 || *stoppedAt < end.at)) return end.onStop;
        return end.exit;
    }
    void endWaitsWhen(std::function<bool()> check) override { waitCheck = std::move(check); }

    // An hour on the fake clock: what a stuck wait is given before it counts as stuck for ever.
    static constexpr int kForever = 3600 * 1000;

    int now = 0;
    std::vector<int> passed;
    std::optional<int> killedAt;
    int stuckFrom = -1;
    bool stuckForever = false;

  private:
    // The result depends on the platform: where -9 stands for a signal, the exit is 128 + 9 = 137
    // with signal 9, elsewhere a plain exit code 1.
    static RunnerExit killedExit() {
        // What a parent sees of a process killed outright.
        return signalOfExitStatus(-9) != 0 ? RunnerExit{137, 9, "Killed"} : RunnerExit{1, 0, ""};
    }
    // The earliest of the own end, the end by stop and the kill, or nothing if none is set. The
    // time can still lie ahead, so callers compare it with now: after a stop request at 500 with
    // afterStop 100 this gives 600 while the clock stands at 500.
    std::optional<int> endedAt() const {
        std::optional<int> at;
        if (end.at >= 0) at = end.at;
        if (stoppedAt && (!at || *stoppedAt < *at)) at = stoppedAt;
        if (killedAt && (!at || *killedAt < *at)) at = killedAt;
        return at;
    }
    // A report between a stop request and the end it causes still gets through: with a stop at 500
    // and the end at 600, one due at 520 is delivered and one due at 601 would not be.
    bool deliverable(int at) const { return !endedAt() || at <= *endedAt(); }

    std::vector<FakeReport> reports;
    FakeEnd end;
    std::size_t next = 0;
    std::optional<int> stoppedAt;
    std::function<bool()> waitCheck;
};

class FakeSide : public RunSide {
  public:
    FakeSide(const FakeRunner& fake, std::vector<int> requestsAt)
        : runner(fake), stopsAt(std::move(requestsAt)) {}
    int stopRequest() override { return stopCount() != 0 ? kInterrupt : 0; }
    bool repeated() override { return stopCount() > 1; }

    static constexpr int kInterrupt = 2;  // SIGINT on POSIX, Ctrl-Break + 1 on Windows

  private:
    // Counted afresh on each call, so the order of the times does not matter.
    int stopCount() const {
        return static_cast<int>(std::count_if(stopsAt.begin(), stopsAt.end(),
                                              [&](int at) { return at <= runner.now; }));
    }
    const FakeRunner& runner;
    std::vector<int> stopsAt;
};

// Relayed text that reaches its end at `endsAt` ms (0: there is none). Until then it is busy,
// and each pump waits its 50 ms on the fake clock, as the real one waits for text.
class FakeText : public TextStream {
  public:
    FakeText(FakeRunner& fake, int endsAt) : runner(fake), end(endsAt) {}
    bool busy() override { return !done(); }
    bool done() override { return runner.now >= end; }
    void pump(const RunModel&, double) override {
        if (busy()) runner.now += 50;
    }

  private:
    FakeRunner& runner;
    int end;
};

// Writes into a string that the caller owns. The target itself is handed over to ReportFile, and
// this way the test can still read the text. The string must outlive the ReportFile.
class StringTarget : public ReportTarget {
  public:
    explicit StringTarget(std::string& into, bool failing = false) : text(into), fails(failing) {}
    void write(std::string_view part) override {
        // Thrown before anything is added, so a failing target leaves the text empty. The message
        // is compared word for word in the test of the report that cannot be written.
        if (fails) throw std::runtime_error("writing the JSON file failed: r.json");
        text += part;
    }
    void commit() override { committed = true; }
    bool committed = false;

  private:
    std::string& text;
    bool fails;
};

// Keeps each way out to the console apart, so that a case can check not only what the summary says
// but also through which call it went. Errors are kept as a list because their number matters.
class RecordedConsole : public ConsoleOutput {
  public:
    void line(const std::string& text) override { lines += text; }
    void closing(const std::string& text) override { closed += text; }
    void afterRun(const std::string& text) override { after += text; }
    void error(const std::string& text) override { errors.push_back(text); }
    std::string lines, closed, after;
    std::vector<std::string> errors;
};

ProfileTasks profileOf(const std::vector<std::string>& ids) {
    ProfileTasks profile;
    // Marks the profile as one whose tasks are known; the cases depend on the model knowing which
    // tasks are still to be reported.
    profile.readable = true;
    for (const std::string& id : ids) {
        // An empty id gives a task that cannot be matched with a report by name, as the case that
        // completes by count needs it.
        profile.tasks.push_back({id, id.empty() ? "" : "C " + id, "tool"});
    }
    return profile;
}

// One JSON line in short: "report ID EXITCODE", "unreported ID STATUS", "summary END EXITCODE
// REPORTED/FAILED/UNREPORTED ELAPSED".
std::string shortRecord(const std::string& line) {
    // parse() throws on text that is not JSON and at() throws on a missing key, so a malformed
    // record fails the test rather than giving a wrong short form.
    const boost::json::object o = boost::json::parse(line).as_object();
    const std::string record(o.at("record").as_string());
    if (record == "report") {
        return "report " + std::string(o.at("id").as_string()) + " " +
               std::to_string(o.at("exitCode").to_number<int>());
    }
    if (record == "unreported") {
        return "unreported " + std::string(o.at("id").as_string()) + " " +
               std::string(o.at("status").as_string());
    }
    // What is neither a report nor an unreported task is read as the summary. The stream prints
    // the elapsed time without trailing zeros, so a JSON value of 0.300 becomes 0.3 and 1.060
    // becomes 1.06.
    std::ostringstream s;
    s << "summary " << std::string(o.at("end").as_string()) << " "
      << o.at("exitCode").to_number<int>() << " " << o.at("reported").to_number<int>() << "/"
      << o.at("failed").to_number<int>() << "/" << o.at("unreported").to_number<int>() << " "
      << o.at("elapsed").to_number<double>();
    return s.str();
}

struct DrivenRun {
    int stopRequest = 0;
    RunSummary summary;
    RecordedConsole console;
    std::vector<std::string> json;  // in short
    std::string junit;
    std::vector<int> passed;
    std::optional<int> killedAt;
    bool stuckForever = false;
};

DrivenRun drive(const Script& script) {
    DrivenRun run;
    RunSettings settings;
    settings.suiteName = "p.xml";
    settings.timeoutSeconds = script.timeout;
    settings.stopOnFailure = script.stopOnFailure;
    RunModel model(profileOf(script.ids), settings);
    std::string jsonText;
    std::string junitText;
    ReportFile jsonFile(model, std::make_unique<StringTarget>(jsonText, script.jsonFails),
                        [&](const std::string& m) { run.console.errors.push_back(m); });
    ReportFile junitFile(model, std::make_unique<StringTarget>(junitText),
                         [&](const std::string& m) { run.console.errors.push_back(m); });
    ConsoleReporter console(run.console, {}, model.profile());
    JUnitReporter junit(junitFile);
    JsonReporter json(jsonFile);
    model.addObserver(console);
    model.addObserver(junit);
    model.addObserver(json);

    FakeRunner runner(script.reports, script.end);
    FakeSide side(runner, script.stopsAt);
    FakeText text(runner, script.textEndsAt);
    runner.stuckFrom = script.stuckFrom;
    run.stopRequest = runLoop(model, runner, side, text, {script.grace, 15});
    run.summary = model.summary();
    for (const std::string& line : lines(jsonText)) run.json.push_back(shortRecord(line));
    run.junit = junitText;
    run.passed = runner.passed;
    run.killedAt = runner.killedAt;
    run.stuckForever = runner.stuckForever;
    return run;
}

// tests/failures/errors of the JUnit suite.
std::string junitCounts(const std::string& text) {
    // Reads the XML back with a real parser, so a malformed file throws. The attributes are found
    // under the <xmlattr> child, which is how property_tree stores them.
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_xml(in, tree);
    const auto& suite = tree.get_child("testsuites.testsuite.<xmlattr>");
    return suite.get<std::string>("tests") + "/" + suite.get<std::string>("failures") + "/" +
           suite.get<std::string>("errors");
}

// If there is no line break, find() gives npos and the whole text is returned.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct ModelCase {
    const char* name;
    Script script;
    // Not simply the runner's own code: a runner that exits with 0 while a task is unreported
    // gives 1, a timeout gives 124, and stop-on-failure gives the number of failed tasks.
    int exitCode;
    RunEnding ending;
    // Shows the time to one decimal place, while the JSON record has more: 1.06 appears here as
    // 1.1 and 0.36 as 0.4.
    std::string summary;            // the summary's first line
    // True in exactly the cases that end as finished; the others get their summary after the run.
    bool closedByRunner;            // the summary went out through the runner
    std::vector<std::string> json;  // in short
    // A run that did not finish has one extra entry for the run itself, counted as an error. With
    // a reported and b cut off that makes 3 tests (a, b, the run) and 2 errors (b, the run), so
    // "3/0/2".
    std::string junit;              // tests/failures/errors
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of its
// raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class RunModelTable : public ::testing::TestWithParam<ModelCase> {};

// Calculated rather than written out, because the code a parent sees differs between platforms:
// POSIX keeps only the low eight bits of an exit status, so -3 arrives as 253.
const int kInterruptExit = stopExitCode(FakeSide::kInterrupt);
const int kTaskRunExit = exitCodeAsSeen(-3);
// This code means that no task ran at all, so its case expects 0 unreported tasks, while the case
// with kTaskRunExit expects both tasks to be listed as never reported.
const int kProfileLoadExit = exitCodeAsSeen(-2);

TEST_P(RunModelTable, DecidesHowTheRunEndedAndEveryReporterSaysTheSame) {
    const ModelCase& c = GetParam();
    const DrivenRun run = drive(c.script);
    EXPECT_EQ(run.summary.exitCode, c.exitCode);
    EXPECT_EQ(run.summary.ending, c.ending);
    // The summary must go out through one way only: the expected one is compared here, and the
    // other is required to be empty below.
    const std::string& summaryText = c.closedByRunner ? run.console.closed : run.console.after;
    EXPECT_EQ(firstLine(summaryText), c.summary) << run.console.closed << run.console.after;
    EXPECT_EQ(c.closedByRunner ? run.console.after : run.console.closed, "");
    EXPECT_EQ(run.json, c.json);
    EXPECT_EQ(junitCounts(run.junit), c.junit) << run.junit;
    // A message for every run that did not simply finish, on standard error.
    EXPECT_EQ(run.console.errors.size(), c.ending == RunEnding::finished ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunModelTable,
    ::testing::Values(
        ModelCase{
            "all_pass_elapsed_is_the_summarys",
            script({"a", "b"}, {{200, "a", 0, false}, {300, "b", 0, true}}, endsAt(500, exited(0))),
            0,
            RunEnding::finished,
            "Summary: 2 tasks reported, 0 failed, 0.3 s elapsed",
            true,
            {"report a 0", "report b 0", "summary finished 0 2/0/0 0.3"},
            "2/0/0"},
        ModelCase{
            "one_fails",
            script({"a", "b"}, {{200, "a", 0, false}, {300, "b", 3, true}}, endsAt(400, exited(1))),
            1,
            RunEnding::finished,
            "Summary: 2 tasks reported, 1 failed, 0.3 s elapsed",
            true,
            {"report a 0", "report b 3", "summary finished 1 2/1/0 0.3"},
            "2/1/0"},
        ModelCase{"last_task_has_no_id_complete_by_count",
                  script({"a", ""}, {{200, "a", 0, false}}, endsAt(600, exited(0))),
                  0,
                  RunEnding::finished,
                  "Summary: 1 task reported, 0 failed, 0.2 s elapsed",
                  true,
                  {"report a 0", "summary finished 0 1/0/0 0.2"},
                  "1/0/0"},
        ModelCase{
            "runner_ends_before_its_last_report_never_passes",
            script({"a", "b"}, {{200, "a", 0, false}}, endsAt(400, exited(0))),
            1,
            RunEnding::runnerFailure,
            "Summary: 1 task reported, 0 failed, 0.4 s elapsed; runner failure, 1 task not "
            "reported",
            false,
            {"report a 0", "unreported b never reported", "summary runner failure 1 1/0/1 0.4"},
            "3/0/2"},
        ModelCase{"runner_fails_to_start_a_task",
                  script({"a", "b"}, {}, endsAt(100, exited(kTaskRunExit))),
                  kTaskRunExit,
                  RunEnding::runnerFailure,
                  "Summary: 0 tasks reported, 0 failed, 0.1 s elapsed; runner failure, 2 tasks not "
                  "reported",
                  false,
                  {"unreported a never reported", "unreported b never reported",
                   "summary runner failure " + std::to_string(kTaskRunExit) + " 0/0/2 0.1"},
                  "3/0/3"},
        ModelCase{"profile_refused_no_task_ran",
                  script({"a", "b"}, {}, endsAt(100, exited(kProfileLoadExit))),
                  kProfileLoadExit,
                  RunEnding::runnerFailure,
                  "Summary: 0 tasks reported, 0 failed, 0.1 s elapsed; runner failure, 0 tasks not "
                  "reported",
                  false,
                  {"summary runner failure " + std::to_string(kProfileLoadExit) + " 0/0/0 0.1"},
                  "1/0/1"},
        ModelCase{"timeout_cuts_the_run_off",
                  script({"a", "b"}, {{200, "a", 0, false}}, onlyStopped(50), 1.0),
                  exitcodes::kTimedOut,
                  RunEnding::timedOut,
                  "Summary: 1 task reported, 0 failed, 1.1 s elapsed; timed out, 1 task not "
                  "reported",
                  false,
                  {"report a 0", "unreported b timed out", "summary timed out 124 1/0/1 1.06"},
                  "3/0/2"},
        ModelCase{"interrupt_and_a_late_report_that_still_counts",
                  script({"a", "b"}, {{200, "a", 0, false}, {520, "b", 0, true}}, onlyStopped(100),
                         std::nullopt, {500}),
                  kInterruptExit,
                  RunEnding::interrupted,
                  "Summary: 2 tasks reported, 0 failed, 0.6 s elapsed; interrupted, 0 tasks not "
                  "reported",
                  false,
                  {"report a 0", "report b 0",
                   "summary interrupted " + std::to_string(kInterruptExit) + " 2/0/0 0.6"},
                  "3/0/1"},
        ModelCase{
            "runner_ignoring_the_stop_is_killed_after_the_grace",
            script({"a", "b"}, {{200, "a", 0, false}}, onlyStopped(-1), std::nullopt, {500}, 2.0),
            kInterruptExit,
            RunEnding::interrupted,
            "Summary: 1 task reported, 0 failed, 2.5 s elapsed; interrupted, 1 task not "
            "reported",
            false,
            {"report a 0", "unreported b interrupted",
             "summary interrupted " + std::to_string(kInterruptExit) + " 1/0/1 2.5"},
            "3/0/2"},
        ModelCase{
            "a_second_stop_request_ends_the_grace_at_once",
            script({"a", "b"}, {{200, "a", 0, false}}, onlyStopped(-1), std::nullopt, {500, 700}),
            kInterruptExit,
            RunEnding::interrupted,
            "Summary: 1 task reported, 0 failed, 0.7 s elapsed; interrupted, 1 task not "
            "reported",
            false,
            {"report a 0", "unreported b interrupted",
             "summary interrupted " + std::to_string(kInterruptExit) + " 1/0/1 0.7"},
            "3/0/2"},
        // The first failed report cuts the run off as the timeout does; the exit code counts the
        // failed tasks, and the task cut off is recorded as interrupted.
        ModelCase{
            "stop_on_failure_cuts_the_run_off_at_the_first_failure",
            stoppingOnFailure(script({"a", "b", "c"}, {{200, "a", 0, false}, {300, "b", 5, false}},
                                     onlyStopped(50))),
            1,
            RunEnding::stoppedOnFailure,
            "Summary: 2 tasks reported, 1 failed, 0.4 s elapsed; stopped on failure, 1 "
            "task not reported",
            false,
            {"report a 0", "report b 5", "unreported c interrupted",
             "summary stopped on failure 1 2/1/1 0.36"},
            "4/1/2"},
        // The last report cannot stop anything: the run finishes.
        ModelCase{"stop_on_failure_with_the_last_report_failing_finishes",
                  stoppingOnFailure(script({"a", "b"}, {{200, "a", 0, false}, {300, "b", 5, true}},
                                           endsAt(400, exited(1)))),
                  1,
                  RunEnding::finished,
                  "Summary: 2 tasks reported, 1 failed, 0.3 s elapsed",
                  true,
                  {"report a 0", "report b 5", "summary finished 1 2/1/0 0.3"},
                  "2/1/0"}),
    CaseName());

// What the tasks' launchers said goes into the reports: a task stopped at its time limit is
// timed out (its exit code 124 alone is not), one that passed on a later attempt is flaky, and
// its time counts from its slot; before its slot a task waits.
TEST(RunModelLaunches, LaunchersWordShapesTheReports) {
    using launch::ChannelEventKind;
    RunSettings settings;
    settings.suiteName = "p.xml";
    settings.jobSlots = true;
    RunModel model(profileOf({"slow", "flaky", "own124", "waiting"}), settings);
    std::string jsonText;
    ReportFile jsonFile(model, std::make_unique<StringTarget>(jsonText), [](const std::string&) {});
    JsonReporter json(jsonFile);
    RecordedConsole out;
    ConsoleReporter console(out, {}, model.profile());
    model.addObserver(console);
    model.addObserver(json);

    model.launcherSaid(0, ChannelEventKind::slot, 0, 0.5);
    model.launcherSaid(0, ChannelEventKind::start, 1, 0.5);
    model.launcherSaid(0, ChannelEventKind::timeout, 1, 1.5);
    model.launcherSaid(1, ChannelEventKind::slot, 0, 0.25);
    model.launcherSaid(1, ChannelEventKind::start, 1, 0.25);
    model.launcherSaid(1, ChannelEventKind::start, 2, 0.75);
    model.launcherSaid(2, ChannelEventKind::slot, 0, 1.0);
    model.launcherSaid(2, ChannelEventKind::start, 1, 1.0);
    EXPECT_FALSE(model.waitsForSlot(0));
    EXPECT_TRUE(model.waitsForSlot(3));
    model.report("slow", 124, false, 2.0);
    model.report("flaky", 0, false, 2.5);
    model.report("own124", 124, false, 3.0);

    const auto& records = model.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].end.kind, TaskEndKind::timeLimit);
    EXPECT_TRUE(records[0].end.failed());
    EXPECT_EQ(records[0].startSeconds, std::optional<double>(0.5));
    EXPECT_EQ(records[1].end.kind, TaskEndKind::exited);
    EXPECT_TRUE(records[1].end.marks.has(TaskMark::flaky));
    EXPECT_EQ(records[1].attempts, 2u);
    EXPECT_EQ(records[2].end.kind, TaskEndKind::exited);
    EXPECT_EQ(model.failedCount(), 2u);

    EXPECT_TRUE(contains(out.lines, "FAILED slow     timed out")) << out.lines;
    EXPECT_TRUE(contains(out.lines, "(flaky: passed on attempt 2)")) << out.lines;
    EXPECT_TRUE(contains(out.lines, "FAILED own124   exit 124")) << out.lines;
    const std::vector<std::string> json_lines = lines(jsonText);
    ASSERT_EQ(json_lines.size(), 3u);
    EXPECT_TRUE(contains(json_lines[0], "\"timedOut\":true")) << json_lines[0];
    EXPECT_TRUE(contains(json_lines[0], "\"start\":0.500")) << json_lines[0];
    EXPECT_TRUE(contains(json_lines[1], "\"attempts\":2,\"flaky\":true")) << json_lines[1];
    EXPECT_FALSE(contains(json_lines[2], "timedOut")) << json_lines[2];
    EXPECT_TRUE(contains(statusLine(model, 3.0, 200), "; waiting: waiting"))
        << statusLine(model, 3.0, 200);
}

// Tasks without an id are never reported: the runner's exit code, which counts every failed
// task, less the failed reports is how many of them failed; with -j their launchers say which.
struct WithoutIdCase {
    std::string name;
    std::int32_t statusOfA;                      // the one task with an id that reports
    std::vector<std::int32_t> launchersEndWith;  // of the tasks without an id; empty: no -j
    int runnerExit;
    std::size_t failed;  // without an id
    bool atLeast;
    std::string after;  // what the console says once the runner has ended
    std::string json;   // the summary's fields of them
    std::string junit;  // tests/failures/errors
};

class RunModelWithoutId : public ::testing::TestWithParam<WithoutIdCase> {};

// Where the runner's exit code stops counting failed tasks, if it does.
const bool kCountIsCapped = platform::exitCodeForFailedTasks(1000) < 1000;

TEST_P(RunModelWithoutId, TheRunnersCountLessTheFailedReportsIsSaidByEveryReport) {
    using launch::ChannelEventKind;
    const WithoutIdCase& c = GetParam();
    RunSettings settings;
    settings.suiteName = "p.xml";
    settings.jobSlots = !c.launchersEndWith.empty();
    RunModel model(profileOf({"a", "", ""}), settings);
    std::string jsonText;
    std::string junitText;
    ReportFile jsonFile(model, std::make_unique<StringTarget>(jsonText), [](const std::string&) {});
    ReportFile junitFile(model, std::make_unique<StringTarget>(junitText),
                         [](const std::string&) {});
    RecordedConsole out;
    ConsoleReporter console(out, {}, model.profile());
    JUnitReporter junit(junitFile);
    JsonReporter json(jsonFile);
    model.addObserver(console);
    model.addObserver(junit);
    model.addObserver(json);

    for (std::size_t i = 0; i < c.launchersEndWith.size(); ++i) {
        model.launcherSaid(i + 1, ChannelEventKind::start, 1, 0.1);
        model.launcherSaid(i + 1, ChannelEventKind::done, 1, 0.5, c.launchersEndWith[i]);
    }
    model.report("a", c.statusOfA, true, 1.0);
    model.close(1.0);
    EXPECT_EQ(firstLine(out.closed).rfind("Summary: 1 task reported, ", 0), 0u) << out.closed;
    model.runnerEnded(exited(c.runnerExit), 1.5);

    const RunSummary summary = model.summary();
    EXPECT_EQ(summary.exitCode, c.runnerExit);
    EXPECT_EQ(summary.withoutIdFailed, c.failed);
    EXPECT_EQ(summary.withoutIdFailedAtLeast, c.atLeast);
    EXPECT_EQ(out.after, c.after);
    const std::string summaryLine = lines(jsonText).back();
    EXPECT_TRUE(contains(summaryLine, c.json)) << summaryLine;
    EXPECT_EQ(junitCounts(junitText), c.junit) << junitText;
    // No report says "0 failed" of a run whose exit code says otherwise.
    if (c.runnerExit != 0) {
        EXPECT_NE(summary.failed + summary.withoutIdFailed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TasksWithoutId, RunModelWithoutId,
    ::testing::Values(
        WithoutIdCase{"NoneFailed",
                      0,
                      {},
                      0,
                      0,
                      false,
                      "",
                      "\"withoutId\":2,\"withoutIdFailed\":0,\"elapsed\"",
                      "1/0/0"},
        WithoutIdCase{"TwoFailedBesideNoFailedReport",
                      0,
                      {},
                      2,
                      2,
                      false,
                      "Tasks without an Id: 2 of 2 tasks failed, by the runner's count (its exit "
                      "code less the failed reports); no report names them\n",
                      "\"withoutId\":2,\"withoutIdFailed\":2,\"elapsed\"",
                      "2/1/0"},
        WithoutIdCase{"OneBesideAFailedReport",
                      3,
                      {},
                      2,
                      1,
                      false,
                      "Tasks without an Id: 1 of 2 tasks failed, by the runner's count (its exit "
                      "code less the failed reports); no report names them\n",
                      "\"withoutId\":2,\"withoutIdFailed\":1,\"elapsed\"",
                      "2/2/0"},
        // At its cap the runner's count says only that at least that many failed.
        WithoutIdCase{"AtTheExitCodesCap",
                      3,
                      {},
                      235,
                      234,
                      kCountIsCapped,
                      std::string("Tasks without an Id: ") + (kCountIsCapped ? "at least " : "") +
                          "234 of 2 tasks failed, by the runner's count (its exit code less the "
                          "failed reports); no report names them\n",
                      kCountIsCapped ? "\"withoutIdFailed\":234,\"withoutIdFailedAtLeast\":true"
                                     : "\"withoutIdFailed\":234,\"elapsed\"",
                      "2/2/0"},
        // With -j the launchers say which: the second task without an id passed.
        WithoutIdCase{"LaunchersSayWhich",
                      0,
                      {3, 0},
                      1,
                      1,
                      false,
                      "Tasks without an Id: 1 of 2 tasks failed, by the runner's count (its exit "
                      "code less the failed reports):\n  FAILED  task 2\n",
                      "\"withoutIdFailed\":1,\"withoutIdFailedTasks\":[2],\"elapsed\"",
                      "2/1/0"}),
    CaseName());

TEST(RunModelLoop, PassesTheTimeoutsRequestOnOnceAndKillsOnlyWhatIgnoresIt) {
    const DrivenRun run =
        drive(script({"a", "b"}, {{200, "a", 0, false}}, onlyStopped(-1), 1.0, {}, 0.5));
    EXPECT_EQ(run.passed, std::vector<int>{15});
    EXPECT_EQ(run.summary.exitCode, exitcodes::kTimedOut);
    EXPECT_TRUE(contains(run.console.errors.at(0), "the run timed out after 1.0 s"))
        << run.console.errors.at(0);
}

// A wait on the records that garbage keeps from ending by itself ends when the loop has something
// to do: at the first stop request, and in the grace at what ends the grace. The runner here
// ignores the request, so the moment it is killed is the moment the stuck grace ended.
struct StuckCase {
    const char* name;
    int stuckFrom;  // ms: every wait for a report is stuck from then on
    std::optional<double> timeout;
    std::vector<int> stopsAt;
    double grace;
    RunEnding ending;
    int killedAt;  // ms
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class RunModelStuckWait : public ::testing::TestWithParam<StuckCase> {};

TEST_P(RunModelStuckWait, EndsWhenTheLoopHasAStopToAnswer) {
    const StuckCase& c = GetParam();
    Script s =
        script({"a", "b"}, {{200, "a", 0, false}}, onlyStopped(-1), c.timeout, c.stopsAt, c.grace);
    s.stuckFrom = c.stuckFrom;
    const DrivenRun run = drive(s);
    ASSERT_FALSE(run.stuckForever);
    EXPECT_EQ(run.summary.reported, 1u);
    EXPECT_EQ(run.summary.ending, c.ending);
    ASSERT_TRUE(run.killedAt.has_value());
    EXPECT_GE(*run.killedAt, c.killedAt);
    EXPECT_LE(*run.killedAt, c.killedAt + 20);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunModelStuckWait,
    ::testing::Values(
        StuckCase{"AStopRequestThenTheGracesEnd",
                  300,
                  std::nullopt,
                  {1000},
                  2,
                  RunEnding::interrupted,
                  3000},
        StuckCase{"AStopRequestThenASecondOne",
                  300,
                  std::nullopt,
                  {1000, 1500},
                  10,
                  RunEnding::interrupted,
                  1500},
        StuckCase{"InTheGraceAfterTheTimeoutAStopRequest",
                  1100,
                  1.0,
                  {1800},
                  10,
                  RunEnding::timedOut,
                  1800},
        StuckCase{
            "InTheGraceAfterTheTimeoutTheGracesEnd", 1100, 1.0, {}, 0.5, RunEnding::timedOut, 1500},
        // Stuck before the timeout, which is then due.
        StuckCase{"TheTimeoutThenTheGracesEnd", 300, 1.0, {}, 0.5, RunEnding::timedOut, 1500}),
    [](const auto& c) { return std::string(c.param.name); });

// Relayed text holds the summary back until its end: the run is closed, and its elapsed figure
// fixed, only then, though every report came before.
TEST(RunModelLoop, TheRunClosesOnlyOnceTheRelayedTextHasEnded) {
    for (const int textEndsAt : {0, 600}) {
        SCOPED_TRACE(textEndsAt == 0 ? "no text" : "text until 600 ms");
        Script s =
            script({"a", "b"}, {{100, "a", 0, false}, {200, "b", 0, true}}, endsAt(900, exited(0)));
        s.textEndsAt = textEndsAt;
        const DrivenRun run = drive(s);
        EXPECT_EQ(run.summary.ending, RunEnding::finished);
        EXPECT_EQ(run.summary.reported, 2u);
        // Closed at the first look once the text has ended (the last report came at 200 ms),
        // and through the runner, which was still running.
        const double endSeconds = std::max(textEndsAt, 200) / 1000.0;
        EXPECT_GE(run.summary.elapsed, endSeconds);
        EXPECT_LE(run.summary.elapsed, endSeconds + 0.1);
        EXPECT_TRUE(contains(run.console.closed, "Summary: 2 tasks reported")) << run.console.after;
    }
}

// A POSIX task ended by a signal is reported as -N: its end is a type of its own everywhere.
TEST(RunModelLoop, ATaskEndedBySignalIsSignalledInEveryReport) {
    // Where a negative status does not stand for a signal, there is nothing to check.
    if (signalOfExitStatus(-11) == 0) GTEST_SKIP() << "no signals here";
    const DrivenRun run = drive(
        script({"a", "b"}, {{100, "a", -11, false}, {200, "b", 0, true}}, endsAt(300, exited(1))));
    EXPECT_TRUE(contains(run.console.lines, "FAILED a  signal SIGSEGV")) << run.console.lines;
    EXPECT_TRUE(contains(run.junit, "message=\"signal SIGSEGV\" type=\"signal\"")) << run.junit;
    EXPECT_EQ(run.summary.failed, 1u);
}

// A report file that cannot be written is said once; the run and the other reports go on, and
// a run that passed exits with 125.
TEST(RunModelLoop, AReportThatCannotBeWrittenIsSaidOnceAndFailsOnlyAPassingRun) {
    for (const bool taskFails : {false, true}) {
        SCOPED_TRACE(taskFails ? "the run failed" : "the run passed");
        Script s = script({"a", "b"}, {{100, "a", 0, false}, {200, "b", taskFails ? 4 : 0, true}},
                          endsAt(300, exited(taskFails ? 1 : 0)));
        s.jsonFails = true;
        const DrivenRun run = drive(s);
        ASSERT_EQ(run.console.errors.size(), 1u);
        EXPECT_EQ(run.console.errors[0], "writing the JSON file failed: r.json");
        EXPECT_EQ(run.summary.exitCode, taskFails ? 1 : exitcodes::kSetupFailed);
        EXPECT_EQ(junitCounts(run.junit), taskFails ? "2/1/0" : "2/0/0");
    }
}

}  // namespace
}  // namespace kv::test
