// The pictures of a run: the rows that overlapping tasks get, the trace-event file, the HTML
// page (what it shows, how it escapes and bounds what it shows), and which files they replace.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/reports/HtmlReport.h"
#include "tools/kvpeer/reports/RunView.h"
#include "tools/kvpeer/reports/TraceReport.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::test {
namespace {

using kvpeer::RunEnding;
using kvpeer::RunView;
using kvpeer::TaskEnd;
using kvpeer::TaskEndKind;
using kvpeer::TaskView;

// Whether this end counts as passed or failed follows from the status, not the kind: below,
// exited(0) is expected as passed and exited(1) as failed. The signal field keeps its default.
TaskEnd exited(std::int32_t status) {
    TaskEnd end;
    end.kind = TaskEndKind::exited;
    end.exitStatus = status;
    return end;
}

// As the runner reports it on POSIX: -N.
TaskEnd signalled(int signal) {
    TaskEnd end;
    // Both fields are needed: the trace is expected to give the negative number as exitCode and
    // the signal's name beside it.
    end.kind = TaskEndKind::signalled;
    end.exitStatus = -signal;
    end.signal = signal;
    return end;
}

// Leaves exitStatus and signal at their defaults, for ends in which the task gave no status of its
// own. The trace must then have no exitCode at all for the task.
TaskEnd cutOff(TaskEndKind kind) {
    TaskEnd end;
    end.kind = kind;
    return end;
}

// Sets just the id, the end and the two times, in seconds. Position, caption, startKnown and
// outputFile keep their defaults until a test sets them on the view's task.
TaskView task(const std::string& id, const TaskEnd& end, double start, double finish) {
    TaskView t;
    t.id = id;
    t.end = end;
    t.startSeconds = start;
    t.endSeconds = finish;
    return t;
}

// The platform's name of the signal in smallRun: "SIGSEGV" on POSIX.
std::string segvName() { return kvpeer::signalName(SIGSEGV); }

// The two vectors run in parallel: lanes[i] is the row expected for spans[i], in the order the
// spans are given and not in the order they start. count is the number of rows used in the end.
struct LanesCase {
    std::string name;
    std::vector<std::pair<double, double>> spans;  // start, end of each task
    std::vector<std::size_t> lanes;
    std::size_t count;
};

class Lanes : public ::testing::TestWithParam<LanesCase> {};

TEST_P(Lanes, OverlappingTasksNeverShareARowAndFreedRowsAreReused) {
    std::vector<TaskView> tasks;
    for (const auto& [start, end] : GetParam().spans) {
        // Id and end are the same for every task, so nothing but the times can decide the rows.
        tasks.push_back(task("t", exited(0), start, end));
    }
    const kvpeer::Lanes lanes = kvpeer::lanesOf(tasks);
    EXPECT_EQ(lanes.of, GetParam().lanes);
    EXPECT_EQ(lanes.count, GetParam().count);
}

// In LowestFreeRow the tasks are placed by start: {0, 2} gets row 0, {0, 5} row 1 and {1, 3} row
// 2. At 2.5 only row 0 is free again, so {2.5, 4}, though given first, lands there: {0, 0, 1, 2}.
// A task that starts just when another ends does not overlap it, so OneAfterAnother needs one row.
// {1, 0.5} is taken to end at 1, which frees its row for {1, 2}.
INSTANTIATE_TEST_SUITE_P(
    RunPicture, Lanes,
    ::testing::Values(LanesCase{"None", {}, {}, 0},
                      // Without a launcher every task starts with the runner.
                      LanesCase{"AllFromTheStart", {{0, 3}, {0, 1}, {0, 2}}, {0, 1, 2}, 3},
                      LanesCase{"OneAfterAnother", {{0, 1}, {1, 2}, {2, 3}}, {0, 0, 0}, 1},
                      // The lowest free row, in order of start, whatever the order given.
                      LanesCase{
                          "LowestFreeRow", {{2.5, 4}, {0, 2}, {0, 5}, {1, 3}}, {0, 0, 1, 2}, 3},
                      LanesCase{"EndBeforeStartCountsAsInstant", {{1, 0.5}, {1, 2}}, {0, 0}, 1}),
    CaseName());

// Three tasks that start together and end at 0.5, 1.25 and 2.5 s, one for each of passed, failed
// by a signal and timed out. The tests below check figures derived from these times, such as the
// counter's samples and the number of rows, so a change here must be carried over to them.
RunView smallRun() {
    RunView view;
    view.suiteName = "ci.xml";
    view.elapsed = 2.5;
    view.exitCode = 1;
    view.tasks.push_back(task("fetch", exited(0), 0, 0.5));
    view.tasks.back().position = 1;
    view.tasks.back().caption = "Fetch the sources";
    view.tasks.push_back(task("crash", signalled(SIGSEGV), 0, 1.25));
    view.tasks.back().position = 2;
    // Ends at 2.5, the same moment as view.elapsed: a task that the run's timeout cuts off lasts
    // as long as the run.
    view.tasks.push_back(task("slow", cutOff(TaskEndKind::timedOut), 0, 2.5));
    view.ending = RunEnding::timedOut;
    view.exitCode = 124;
    view.message = "the run timed out after 2.5 s";
    return view;
}

// Parses the text back, so the checks hold for the structure and not for spacing or key order, and
// text that is not JSON fails by the parser's exception. One pass over the events then sorts them
// by phase: X is a complete event, C a counter sample, M metadata.
TEST(RunPicture, TraceHasOneCompleteEventPerTaskOnRowsOfItsOwnAndACounter) {
    const boost::json::object trace = boost::json::parse(kvpeer::traceText(smallRun())).as_object();
    const boost::json::object& other = trace.at("otherData").as_object();
    EXPECT_EQ(other.at("generator").as_string(), "KvPeer trace");
    EXPECT_EQ(other.at("end").as_string(), "timed out");
    EXPECT_TRUE(contains(std::string(other.at("times").as_string()), "runner's start"));

    std::map<std::string, boost::json::object> tasks;
    std::vector<std::pair<std::int64_t, std::int64_t>> counter;
    std::map<std::int64_t, std::string> rowNames;
    for (const boost::json::value& value : trace.at("traceEvents").as_array()) {
        const boost::json::object& event = value.as_object();
        const std::string ph(event.at("ph").as_string());
        // An X event of category "run" belongs to the run as a whole. It is passed over so that
        // the map holds tasks alone and its size can be compared with three.
        if (ph == "X" && event.at("cat").as_string() != "run") {
            tasks[std::string(event.at("name").as_string())] = event;
        } else if (ph == "C") {
            // as_int64 throws on a number with a fraction, so this also requires whole
            // microseconds. Samples are kept in file order, which the comparison at the end relies
            // on.
            counter.emplace_back(event.at("ts").as_int64(),
                                 event.at("args").at("running").as_int64());
        } else if (ph == "M" && event.at("name").as_string() == "thread_name") {
            rowNames[event.at("tid").as_int64()] =
                std::string(event.at("args").at("name").as_string());
        }
    }
    // Stops the test here on a wrong count, before the lookups by id below, which would throw for
    // a missing task.
    ASSERT_EQ(tasks.size(), 3u);
    const boost::json::object& crash = tasks.at("crash");
    EXPECT_EQ(crash.at("ts").as_int64(), 0);
    // Times in the trace are microseconds: 1.25 s * 1,000,000 = 1250000.
    EXPECT_EQ(crash.at("dur").as_int64(), 1250000);
    EXPECT_EQ(crash.at("args").at("outcome").as_string(), "failed");
    // signalled() stores the negated signal number, and SIGSEGV is 11 on Linux, hence -11.
    EXPECT_EQ(crash.at("args").at("exitCode").as_int64(), -11);
    EXPECT_EQ(crash.at("args").at("signal").as_string(), segvName());
    EXPECT_FALSE(crash.at("args").at("startKnown").as_bool());
    EXPECT_EQ(tasks.at("fetch").at("args").at("caption").as_string(), "Fetch the sources");
    EXPECT_EQ(tasks.at("slow").at("args").at("outcome").as_string(), "timed out");
    // The key must be absent, not 0: a reader would take a 0 for a task that passed.
    EXPECT_FALSE(tasks.at("slow").at("args").as_object().contains("exitCode"));

    // All three ran at once: three rows, each named, none the run's own.
    std::set<std::int64_t> rows;
    // A set drops repeated values, so a size of three proves that no two tasks were put on the
    // same row.
    for (const auto& [id, event] : tasks) rows.insert(event.at("tid").as_int64());
    EXPECT_EQ(rows.size(), 3u);
    for (const std::int64_t row : rows) {
        EXPECT_NE(row, 0);
        EXPECT_EQ(rowNames.count(row), 1u) << row;
    }
    // The counter starts from 0 and the three starts at time 0 make one step to 3. Then fetch ends
    // at 0.5 s, leaving 2, crash at 1.25 s, leaving 1, and slow at 2.5 s, leaving 0.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 0}, {0, 3}, {500000, 2}, {1250000, 1}, {2500000, 0}};
    EXPECT_EQ(counter, expected);
}

TEST(RunPicture, TraceSaysWhichStartsAreKnownAndTextsThatAreNotUtf8StillParse) {
    RunView view;
    // The byte FF can't occur in UTF-8, and Boost.JSON rejects invalid UTF-8 by default, so a name
    // copied unchanged into the trace would make the parse below throw.
    view.suiteName = "p\xFF.xml";
    // C3 opens a two-byte UTF-8 sequence that the id then breaks off. The quote tests JSON
    // escaping in the same string.
    view.tasks.push_back(task("a\"b\xC3", exited(0), 1.5, 2));
    view.tasks.back().caption = "tab\there";
    view.tasks.back().startKnown = true;
    // Writes the trace anew on each call, so it can be asked before and after the second task
    // joins the view.
    const auto timesOf = [](const RunView& v) {
        const boost::json::object trace = boost::json::parse(kvpeer::traceText(v)).as_object();
        return std::string(trace.at("otherData").at("times").as_string());
    };
    // rfind with position 0 can match only at the very start, so this checks what the text begins
    // with.
    EXPECT_EQ(timesOf(view).rfind("every task from when its launcher started it", 0), 0u);

    // A task without a launcher beside it: the file says which is which.
    view.tasks.push_back(task("plain", exited(0), 0, 1));
    EXPECT_TRUE(contains(timesOf(view), "whose args say startKnown")) << timesOf(view);
    const boost::json::object trace = boost::json::parse(kvpeer::traceText(view)).as_object();
    std::map<std::string, boost::json::object> tasks;
    for (const boost::json::value& value : trace.at("traceEvents").as_array()) {
        const boost::json::object& event = value.as_object();
        if (event.at("ph").as_string() != "X" || event.at("cat").as_string() == "run") continue;
        tasks[std::string(event.at("name").as_string())] = event;
    }
    ASSERT_EQ(tasks.size(), 2u);
    // The broken C3 has become U+FFFD, whose UTF-8 bytes are EF BF BD, while the quote comes back
    // as it was.
    const boost::json::object& first = tasks.at("a\"b\xEF\xBF\xBD");
    EXPECT_EQ(first.at("ts").as_int64(), 1500000);
    // A length, not the end time: 2 - 1.5 = 0.5 s.
    EXPECT_EQ(first.at("dur").as_int64(), 500000);
    EXPECT_TRUE(first.at("args").at("startKnown").as_bool());
    EXPECT_EQ(first.at("args").at("caption").as_string(), "tab\there");
    EXPECT_FALSE(tasks.at("plain").at("args").at("startKnown").as_bool());
}

class HtmlPage : public ::testing::Test {
  protected:
    // A view whose output files are read through the test's folder, as a run's are through its
    // output folder.
    void readOutputFromDir(RunView& view) {
        // Output files named in the view must lie under dir. The pointer is shared, so a copy of
        // the view keeps the same folder.
        view.outputFolder = std::make_shared<const kvpeer::OutputFolder>(dir.path());
    }
    // GoogleTest builds a new fixture for each test, so every test has a folder of its own, and it
    // outlives the page made in the test body.
    TempDir dir;
};

TEST_F(HtmlPage, ShowsEveryTaskAndTheEndOfEachFailedTasksOutputEscaped) {
    RunView view = smallRun();
    view.tasks[0].id = "<b>fetch&co</b>";
    // This file is written below, while missing.txt never is: one unreadable output must leave a
    // note in the page and not stop it from being made.
    view.tasks[1].outputFile = dir / "crash.txt";
    // The space after \x01 ends the escape; without it the b of "byte" would count as a further
    // hex digit. The byte 01 is valid UTF-8 but FF is not, and the page must replace both with
    // U+FFFD.
    writeFile(view.tasks[1].outputFile,
              "first line\n<script>alert(1)</script>\nbad \x01 byte \xFF\n");
    view.tasks[2].outputFile = dir / "missing.txt";
    readOutputFromDir(view);
    const std::string page = kvpeer::htmlText(view);

    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_TRUE(contains(page, std::string(kvpeer::kHtmlMarker)));
    EXPECT_TRUE(contains(page, "&lt;b&gt;fetch&amp;co&lt;/b&gt;"));
    // Finding the escaped id is not enough, since an id may be shown in more than one place. This
    // fails if any of them has the raw tag.
    EXPECT_FALSE(contains(page, "<b>fetch"));
    EXPECT_TRUE(contains(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(contains(page, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD"));
    EXPECT_TRUE(contains(page, "signal " + segvName()));
    EXPECT_TRUE(contains(page, "missing.txt cannot be read"));
    EXPECT_TRUE(contains(page, "the run timed out after 2.5 s"));
    // One row and one bar per task, coloured by its outcome.
    for (const char* cls : {"o-passed", "o-failed", "o-timedout"}) {
        EXPECT_TRUE(contains(page, std::string("<tr id=\"t-")) && contains(page, cls)) << cls;
    }
    std::size_t bars = 0;
    // Each search starts one character past the last hit, so every bar is counted once. The space
    // after "bar" keeps out class names that merely begin with it.
    for (std::size_t at = page.find("<a class=\"bar "); at != std::string::npos;
         at = page.find("<a class=\"bar ", at + 1)) {
        ++bars;
    }
    EXPECT_EQ(bars, 3u);
    // Nothing is fetched: no address and no resource from outside the page.
    for (const char* outside : {"http:", "https:", "://", "src=", "<link", "@import", "url("}) {
        EXPECT_FALSE(contains(page, outside)) << outside;
    }
}

TEST_F(HtmlPage, OutputIsCutToTheEndOfEachTaskAndThePageToItsLimit) {
    RunView view;
    view.suiteName = "big.xml";
    std::string output;
    for (int i = 0; i < 2000; ++i) output += "line " + std::to_string(i) + " of the output\n";
    writeFile(dir / "big.txt", output);
    // Six tails of up to 4096 bytes come to at most 24576. Together with the page's own markup
    // they must pass the 32768 set below, or no output would be left out.
    for (int i = 0; i < 6; ++i) {
        view.tasks.push_back(task("t" + std::to_string(i), exited(1), 0, 1));
        view.tasks.back().outputFile = dir / "big.txt";
    }
    readOutputFromDir(view);
    kvpeer::HtmlLimits limits;
    limits.outputBytesPerTask = 4096;
    limits.pageBytes = 32 * 1024;
    const std::string page = kvpeer::htmlText(view, limits);

    // Each shown output starts at a line and ends where the file ends.
    EXPECT_TRUE(contains(page, "<pre>line 1"));
    EXPECT_TRUE(contains(page, "line 1999 of the output\n</pre>"));
    // Matches the file's first line and no other: a line such as 1990 has more digits between
    // "line " and the 0.
    EXPECT_FALSE(contains(page, "line 0 of"));
    EXPECT_TRUE(contains(page, "are left out"));
    // The outputs that would take the page past its limit are left out, and it says so.
    EXPECT_LE(page.size(), limits.pageBytes);
    EXPECT_TRUE(contains(page, "left out: the page is kept within"));
    EXPECT_TRUE(contains(page, "The output of "));
}

TEST_F(HtmlPage, TenThousandTasksStayWithinTheLimit) {
    RunView view;
    view.suiteName = "many.xml";
    // One line of 204800 bytes without a newline, so there is no line start after the first byte
    // at which a shortened output could begin.
    std::string output(200 * 1024, 'x');
    writeFile(dir / "out.txt", output);
    for (int i = 0; i < 10000; ++i) {
        view.tasks.push_back(
            task("task-" + std::to_string(i), exited(i % 10 == 0 ? 1 : 0), 0, i * 0.01));
        view.tasks.back().outputFile = dir / "out.txt";
    }
    readOutputFromDir(view);
    const std::string page = kvpeer::htmlText(view);
    // Allows 1 MiB above the default page limit, unlike the test before, which holds the page to
    // the limit itself.
    EXPECT_LE(page.size(), kvpeer::HtmlLimits{}.pageBytes + 1024 * 1024);
    // The last task, and one that passed: what gives way to the limit is output, not the tasks.
    EXPECT_TRUE(contains(page, "task-9999"));
    EXPECT_TRUE(contains(page, "is left out: the page is kept within 10 MiB"));
}

// The page's headline counts every task that did not pass, as KvPeer's summary and its exit
// code do, and its list says each end in the words of every other report.
struct HeadlineCase {
    std::string name;
    TaskEnd end;  // of the second of three tasks; the others passed
    RunEnding ending;
    // Also used as the number of tasks without an Id, so in every case here all of those have
    // failed.
    std::size_t withoutIdFailed;
    std::string headline;
    std::string listed;  // the list's entry of the second task; empty: none
};

class HtmlHeadline : public ::testing::TestWithParam<HeadlineCase> {};

// Keeps status 124 beside the kind timeLimit. The page must go by the kind and say "timed out",
// which is why the test looks for "exit 124" and expects not to find it.
TaskEnd timeLimit() {
    TaskEnd end = exited(124);
    end.kind = TaskEndKind::timeLimit;
    return end;
}

TEST_P(HtmlHeadline, CountsEveryTaskThatDidNotPassAndSaysItsEndAsTheOtherReports) {
    const HeadlineCase& c = GetParam();
    RunView view;
    view.suiteName = "p.xml";
    view.ending = c.ending;
    view.exitCode = 1;
    view.withoutId = c.withoutIdFailed;
    view.withoutIdFailed = c.withoutIdFailed;
    view.tasks = {task("one", exited(0), 0, 1), task("two", c.end, 0, 2),
                  task("three", exited(0), 0, 3)};
    const std::string page = kvpeer::htmlText(view);
    // The heading and the title must carry the same words after the suite's name. On failure just
    // the first 3000 characters are printed, which is enough to show the top of the page.
    EXPECT_TRUE(contains(page, "<h1>p.xml: " + c.headline + "</h1>")) << page.substr(0, 3000);
    EXPECT_TRUE(contains(page, "<title>p.xml: " + c.headline + "</title>"));
    if (!c.listed.empty()) {
        EXPECT_TRUE(contains(page, "\">two</a> " + c.listed + "</li>")) << page;
    }
    EXPECT_FALSE(contains(page, "exit 124"));
}

// The headline opens with how the run ended, and the list gives the task's own end. In
// StoppedOnFailure these differ: the run "stopped on failure" while the task was "interrupted".
// Tasks without an Id are never added to the three: they have their own count, which stands alone
// when the others passed and follows after "and" when one failed.
INSTANTIATE_TEST_SUITE_P(
    EveryEnd, HtmlHeadline,
    ::testing::Values(
        HeadlineCase{"Passed", exited(0), RunEnding::finished, 0, "all 3 tasks passed", ""},
        HeadlineCase{"ExitCode", exited(3), RunEnding::finished, 0, "1 of 3 tasks failed",
                     "exit 3"},
        HeadlineCase{"TimeLimit", timeLimit(), RunEnding::finished, 0, "1 of 3 tasks failed",
                     "timed out"},
        HeadlineCase{"RunTimedOut", cutOff(TaskEndKind::timedOut), RunEnding::timedOut, 0,
                     "timed out, 1 of 3 tasks failed", "timed out"},
        HeadlineCase{"Interrupted", cutOff(TaskEndKind::interrupted), RunEnding::interrupted, 0,
                     "interrupted, 1 of 3 tasks failed", "interrupted"},
        HeadlineCase{"StoppedOnFailure", cutOff(TaskEndKind::interrupted),
                     RunEnding::stoppedOnFailure, 0, "stopped on failure, 1 of 3 tasks failed",
                     "interrupted"},
        HeadlineCase{"NeverReported", cutOff(TaskEndKind::neverReported), RunEnding::finished, 0,
                     "1 of 3 tasks failed", "never reported"},
        HeadlineCase{"WithoutIdOnly", exited(0), RunEnding::finished, 2,
                     "2 of 2 tasks without an Id failed", ""},
        HeadlineCase{"WithoutIdBeside", exited(1), RunEnding::finished, 2,
                     "1 of 3 tasks failed, and 2 without an Id", "exit 1"}),
    CaseName());

// Of a thousand failures only the first twenty are listed at the top; the rest wait behind one
// control, and the table has its filter and search.
TEST_F(HtmlPage, ListsTheFirstTwentyFailuresAndTheRestBehindOneControl) {
    RunView view;
    view.suiteName = "many.xml";
    for (int i = 0; i < 10000; ++i) {
        // Every tenth task fails, from task-0 on: 1000 failures, of which 20 are listed and 980
        // wait. The twentieth is task-190 and the twenty-first task-200.
        view.tasks.push_back(task("task-" + std::to_string(i), exited(i % 10 == 0 ? 1 : 0), 0, 1));
    }
    const std::string page = kvpeer::htmlText(view);
    const std::size_t first = page.find("<ul class=\"failed\" id=\"failed-first\">");
    const std::size_t more = page.find("<details class=\"more\"><summary>980 more");
    // Both positions must be real before they are used: substr throws when it is given npos as its
    // start.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(more, std::string::npos);
    std::size_t listedFirst = 0;
    // Counts the entries between the two marks. When no entry is left, find returns npos, which is
    // larger than any position, and the loop ends.
    for (std::size_t at = page.find("<li ", first); at < more; at = page.find("<li ", at + 1)) {
        ++listedFirst;
    }
    EXPECT_EQ(listedFirst, 20u);
    EXPECT_TRUE(contains(page.substr(first, more - first), ">task-190</a>"));
    EXPECT_FALSE(contains(page.substr(first, more - first), ">task-200</a>"));
    EXPECT_TRUE(contains(page, "<select id=\"filter\">"));
    EXPECT_TRUE(contains(page, "<input id=\"search\" type=\"search\""));
    EXPECT_EQ(page.find("<details"), more) << "one control";
}

struct ReplaceCase {
    std::string name;
    std::string content;  // what stands at the name first
    bool replaced;
};

class ReportFileKinds : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReportFileKinds, OnlyAnEmptyFileOrAReportOfItsKindIsReplaced) {
    TempDir dir;
    RunView view = smallRun();
    const fs::path trace = dir / "run.trace";
    const fs::path page = dir / "run.html";
    writeFile(trace, GetParam().content);
    // The same content stands at both names, so each writer is tried on it. Neither file is a
    // report of either kind at this point.
    writeFile(page, GetParam().content);
    if (GetParam().replaced) {
        kvpeer::writeTrace(trace, view);
        kvpeer::writeHtml(page, view);
        EXPECT_TRUE(contains(readFile(trace), std::string(kvpeer::kTraceMarker)));
        EXPECT_TRUE(contains(readFile(page), std::string(kvpeer::kHtmlMarker)));
        // And the report just written is replaced again.
        EXPECT_NO_THROW(kvpeer::writeTrace(trace, view));
        EXPECT_NO_THROW(kvpeer::writeHtml(page, view));
    } else {
        EXPECT_THROW(kvpeer::writeTrace(trace, view), kvpeer::ReportRefused);
        EXPECT_THROW(kvpeer::writeHtml(page, view), kvpeer::ReportRefused);
        // A refusal must come before the file is opened for writing, or the content would already
        // be lost.
        EXPECT_EQ(readFile(trace), GetParam().content);
        EXPECT_EQ(readFile(page), GetParam().content);
    }
}

// The two refused files have the right format, HTML and trace-event JSON, but did not come from
// KvPeer. The format alone must not be enough for a file to be replaced.
INSTANTIATE_TEST_SUITE_P(
    RunPicture, ReportFileKinds,
    ::testing::Values(ReplaceCase{"Empty", "", true},
                      ReplaceCase{"SomeonesDocument", "<html><body>my notes</body></html>\n",
                                  false},
                      ReplaceCase{"OtherJson", "{\"traceEvents\":[]}\n", false}),
    CaseName());

TEST(RunPicture, AFreshNameIsWrittenAndAReportOfTheOtherKindIsKept) {
    TempDir dir;
    const RunView view = smallRun();
    kvpeer::writeTrace(dir / "a.json", view);
    kvpeer::writeHtml(dir / "a.html", view);
    // Each name now holds a real KvPeer report, but of the other writer's kind, and that is
    // refused like a stranger's file.
    EXPECT_THROW(kvpeer::writeHtml(dir / "a.json", view), kvpeer::ReportRefused);
    EXPECT_THROW(kvpeer::writeTrace(dir / "a.html", view), kvpeer::ReportRefused);
    // The trace must have survived the refused write: had the HTML page replaced it, the parser
    // would throw.
    EXPECT_NO_THROW(boost::json::parse(readFile(dir / "a.json")));
}

}  // namespace
}  // namespace kv::test
