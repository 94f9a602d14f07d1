// KvPeer end to end, as a real process driving a real KvTaskRunner: what it shows, its files,
// its exit codes, and that it removes the segments on every way out.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "support/KvPeerSupport.h"
#include "support/Platform.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using boost::property_tree::ptree;

// One step of a run: once KvPeer's output holds `shown` (empty: at once), the gate file
// gate-NAME is created, which a task waiting with --waitfile=gate-NAME ends on.
struct Release {
    std::string shown;
    std::string gate;
};

// gtest builds a fresh fixture object for each test, so each one starts with its own temporary
// folder and instance name. The run helpers start KvPeer in that folder, which is why profiles,
// gates and report files can be given as bare relative names. Passing the same name to KvPeer and
// to anySegmentExists is what lets a test ask afterwards whether its segments are gone.
class KvPeerRun : public ::testing::Test {
  protected:
    // The constructor's body runs after the member initialisers, so `dir` is ready here although
    // it is declared further down. The folder must exist before a run, since KvPeer warns of a
    // missing output directory and tests compare its error output exactly.
    KvPeerRun() { fs::create_directory(dir / "out"); }

    // Runs KvPeer to its end in one call, so it suits tasks that end by themselves. A task waiting
    // for a gate would block it; those tests use runPeerReleasing or hold a StartedProgram.
    ProcessResult runPeer(std::vector<std::string> args) {
        // The member is read at the call, so a test that assigns a new name to `instance` between
        // runs gets it used here. Putting the option in front leaves the caller's arguments in
        // their own order.
        args.insert(args.begin(), {"--instance", instance});
        return runProgram(programPath("KvPeer"), args, dir.path());
    }

    // Replaces the profile of an earlier call. Captions are handed over as XML text, so a
    // character reference in one reaches the profile as a reference.
    void writeProfile(const std::vector<ProfileTaskEntry>& tasks) {
        writeFile(dir / "KvProfile.xml", kvhTaskProfile(tasks));
    }

    // KvPeer run to its end, the gates opened in order as `releases` say.
    ProcessResult runPeerReleasing(std::vector<std::string> args,
                                   const std::vector<Release>& releases) {
        args.insert(args.begin(), {"--instance", instance});
        StartedProgram peer(programPath("KvPeer"), args, dir.path());
        // The gates open strictly in the order of the list: a later entry is not looked at until
        // the one before it has been shown and its gate file written.
        for (const Release& release : releases) {
            // The match is against the whole output so far, so text that was shown before the
            // previous gate opened counts too. EXPECT rather than ASSERT, because gtest's ASSERT
            // macros return without a value and do not compile in a function that returns one.
            EXPECT_TRUE(waitFor([&] {
                return release.shown.empty() || contains(peer.outputSoFar(), release.shown);
            })) << "never shown: "
                << release.shown;
            // Written even when the wait above failed: the task would otherwise go on waiting, and
            // finish() below with it.
            writeFile(dir / ("gate-" + release.gate), "");
        }
        return peer.finish();
    }

    // Three tasks, the middle one failing, that end one after the other: each waits for its gate,
    // which opens once the task before it was reported.
    void writeProfileWithAFailure() {
        // One failure between two passes gives a runner exit code of 1, which differs from beta's
        // own 3, so a test can tell the two apart. gamma names no exit code and is expected to end
        // with 0.
        writeProfile({{"alpha", "--waitfile=gate-alpha --out=a --exit=0", "First task"},
                      {"beta", "--waitfile=gate-beta --exit=3", "Second task"},
                      {"gamma", "--waitfile=gate-gamma --out=g", "Third task"}});
    }
    // alpha's gate opens at once, beta's after " alpha " was shown, gamma's after " beta ". The
    // spaces around the ids match the id column of a report line.
    const std::vector<Release> kInOrder = {{"", "alpha"}, {" alpha ", "beta"}, {" beta ", "gamma"}};

    TempDir dir;
    std::string instance = uniqueInstanceName("kvpeer");
};

// Takes the plain run apart line by line. The gates fix the order in which the tasks end, so
// positions can be checked as well as contents.
TEST_F(KvPeerRun, ShowsEveryReportAndTheSummaryAndExitsWithTheRunnersCode) {
    writeProfileWithAFailure();
    const ProcessResult r = runPeerReleasing({"KvProfile.xml"}, kInOrder);

    // The code is the number of failed tasks, here 1, and not the 3 that beta ended with.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no status line off a terminal";
    const std::vector<std::string> out = lines(r.out);
    // One opening line, three reports, the summary line and one line for the failed task. ASSERT,
    // because the indexes below reach up to out[5].
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_TRUE(contains(out[0], "KvProfile.xml")) << out[0];
    EXPECT_TRUE(contains(out[0], instance)) << out[0];
    // One line per task, in the order they ended: position, mark, id, exit code, caption.
    std::map<std::string, std::string> byId;
    for (std::size_t i = 1; i <= 3; ++i) {
        // rfind with a start of 0 can match at the beginning only, so a result of 0 means "starts
        // with". The same idiom is used throughout these tests. For i = 2 the line has to begin
        // with "[2/3] ".
        EXPECT_EQ(out[i].rfind("[" + std::to_string(i) + "/3] ", 0), 0u) << out[i];
        for (const char* id : {"alpha", "beta", "gamma"}) {
            if (contains(out[i], std::string(" ") + id + " ")) byId[id] = out[i];
        }
    }
    // Reading a missing key with operator[] would quietly add an empty string, so the lines below
    // rely on three ids having been found.
    ASSERT_EQ(byId.size(), 3u) << r.out;
    EXPECT_TRUE(contains(out[1], " alpha ") && contains(out[3], " gamma ")) << "in order";
    EXPECT_TRUE(contains(byId["alpha"], " ok ")) << byId["alpha"];
    EXPECT_TRUE(contains(byId["alpha"], "exit 0")) << byId["alpha"];
    EXPECT_TRUE(contains(byId["alpha"], "First task")) << byId["alpha"];
    EXPECT_TRUE(contains(byId["beta"], " FAILED ")) << byId["beta"];
    EXPECT_TRUE(contains(byId["beta"], "exit 3")) << byId["beta"];
    EXPECT_TRUE(contains(byId["beta"], "Second task")) << byId["beta"];
    EXPECT_TRUE(contains(byId["gamma"], " ok ")) << byId["gamma"];
    // The prefix stops before the elapsed time, which differs from run to run; the next line
    // checks just that a time is given.
    EXPECT_EQ(out[4].rfind("Summary: 3 tasks reported, 1 failed, ", 0), 0u) << out[4];
    EXPECT_TRUE(contains(out[4], " s elapsed")) << out[4];
    // The summary block ends with the failed task: position, id, exit code, caption, output.
    EXPECT_EQ(out[5].rfind("  FAILED  [", 0), 0u) << out[5];
    // The column after the id is padded to the longest id: "beta" gets one space more than "alpha"
    // would, then two spaces separate it from the exit code, which makes three.
    EXPECT_TRUE(contains(out[5], "] beta   exit 3  Second task  (output: " +
                                     (fs::path("out") / "beta.txt").string() + ")"))
        << out[5];

    // The task's output file holds exactly what --out gave, with no newline added.
    EXPECT_EQ(readFile(dir / "out" / "alpha.txt"), "a");
    EXPECT_FALSE(anySegmentExists(instance));
}

// The same three tasks as above, now with four report files written by a single run. Each file has
// to tell the same story in its own form.
TEST_F(KvPeerRun, ReportFilesHoldEveryReport) {
    writeProfileWithAFailure();
    const ProcessResult r =
        runPeerReleasing({"--json", "reports.json", "--junit", "junit.xml", "--trace", "trace.json",
                          "--html", "run.html", "KvProfile.xml"},
                         kInOrder);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    // Compared as whole maps with what the trace and the page hold, so a task too many or too few
    // fails as surely as a wrong outcome.
    const std::map<std::string, std::string> outcomes = {
        {"alpha", "passed"}, {"beta", "failed"}, {"gamma", "passed"}};
    const TracedRun trace = readTrace(dir / "trace.json");
    EXPECT_EQ(trace.end, "finished");
    EXPECT_EQ(trace.outcomes, outcomes);
    EXPECT_EQ(htmlTaskOutcomes(readFile(dir / "run.html")), outcomes);

    // One JSON object per line, in the order of the reports, then the summary.
    const std::vector<std::string> json = lines(readFile(dir / "reports.json"));
    // Three reports and the summary. The loop below parses the first three lines, which is why the
    // count is asserted first.
    ASSERT_EQ(json.size(), 4u);
    std::map<std::string, boost::json::object> byId;
    for (std::size_t i = 0; i < 3; ++i) {
        const boost::json::object object = boost::json::parse(json[i]).as_object();
        EXPECT_EQ(object.at("record").as_string(), "report") << json[i];
        EXPECT_EQ(object.at("position").to_number<int>(), static_cast<int>(i) + 1);
        // Positions count from 1 and the index from 0: index 2 is position 3, and that report
        // alone may carry the lastTask mark.
        EXPECT_EQ(object.at("lastTask").as_bool(), i == 2) << json[i];
        EXPECT_GE(object.at("seconds").to_number<double>(), 0.0);
        byId[std::string(object.at("id").as_string())] = object;
    }
    ASSERT_EQ(byId.size(), 3u);
    EXPECT_EQ(byId["alpha"].at("exitCode").to_number<int>(), 0);
    EXPECT_EQ(byId["beta"].at("exitCode").to_number<int>(), 3);
    EXPECT_EQ(byId["gamma"].at("exitCode").to_number<int>(), 0);
    EXPECT_EQ(byId["beta"].at("caption").as_string(), "Second task");
    // The gates let gamma end only after alpha was reported. Equality is allowed, because times
    // given in milliseconds can come out the same.
    EXPECT_GE(byId["gamma"].at("seconds").to_number<double>(),
              byId["alpha"].at("seconds").to_number<double>());

    ptree junit;
    boost::property_tree::read_xml((dir / "junit.xml").string(), junit);
    // property_tree keeps an element's attributes under a child called <xmlattr>, so a path such
    // as "<xmlattr>.tests" reads the attribute tests of that element.
    const ptree& suite = junit.get_child("testsuites.testsuite");
    EXPECT_EQ(suite.get<int>("<xmlattr>.tests"), 3);
    EXPECT_EQ(suite.get<int>("<xmlattr>.failures"), 1);
    EXPECT_EQ(suite.get<int>("<xmlattr>.errors"), 0);
    EXPECT_EQ(junit.get<int>("testsuites.<xmlattr>.failures"), 1);
    // The pointers lead into `junit`, so the map is good only as long as that tree lives and is
    // not changed.
    std::map<std::string, const ptree*> cases;
    for (const auto& [name, child] : suite) {
        // The walk over the children also meets the <xmlattr> node and any other element, so test
        // cases have to be picked out by name.
        if (name == "testcase") cases[child.get<std::string>("<xmlattr>.name")] = &child;
    }
    // A name that is not in the map would come back from operator[] as a null pointer and be
    // followed below, so the count is asserted before the cases are used.
    ASSERT_EQ(cases.size(), 3u);
    EXPECT_FALSE(cases["alpha"]->get_child_optional("failure"));
    EXPECT_FALSE(cases["gamma"]->get_child_optional("failure"));
    // get() throws when the path is missing, so the element is asserted before its message is
    // read.
    ASSERT_TRUE(cases["beta"]->get_child_optional("failure"));
    EXPECT_EQ(cases["beta"]->get<std::string>("failure.<xmlattr>.message"), "exit code 3");
    EXPECT_EQ(cases["beta"]->get<std::string>("properties.property.<xmlattr>.value"),
              "Second task");
    EXPECT_FALSE(anySegmentExists(instance));
}

// The lines of `out` from the one that starts with `start`; empty when none does.
std::vector<std::string> linesFrom(const std::vector<std::string>& out, const std::string& start) {
    // The first match wins and the tail includes it. In the result, [0] is therefore the line
    // looked for and [1] the line printed right after it.
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Iterator arithmetic takes a signed offset, hence the cast. For a match at i = 4 in 9
        // lines, the result holds the 5 lines from index 4 to the end.
        if (out[i].rfind(start, 0) == 0) return {out.begin() + static_cast<long>(i), out.end()};
    }
    return {};
}

// What failed and why: the report line is followed by the end of the task's output when asked,
// and the summary ends with one line per failed task and its output file.
TEST_F(KvPeerRun, FailedTasksAreShownWithTheirOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* header;  // after "  output of beta (out/beta.txt"; nullptr: no output shown
        int firstLine;       // of the 50 that beta writes
    };
    const Case cases[] = {
        {"not asked for", {}, nullptr, 0},
        {"40 lines by default", {"--output-on-failure"}, ", its last 40 lines):", 11},
        {"3 lines", {"--output-on-failure=3"}, ", its last 3 lines):", 48},
        {"more lines than the file has", {"--output-on-failure=60"}, "):", 1},
    };
    // No gates here: the three tasks may end in any order, so everything below is looked up by id
    // and not by position.
    writeProfile({{"alpha", "--lines=3", "First task"},
                  {"beta", "--lines=50 --exit=3", "Second task"},
                  {"gamma", "--abort", "Aborts"}});
    const std::string betaFile = (fs::path("out") / "beta.txt").string();
    const std::string gammaFile = (fs::path("out") / "gamma.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of its own for each case keeps the segments of one run apart from those of the
        // run before.
        instance = uniqueInstanceName("kvpeer-failed");
        std::vector<std::string> args = c.options;
        args.push_back("KvProfile.xml");
        const ProcessResult r = runPeer(args);
        // Two tasks failed: beta with its exit code and gamma by aborting.
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        const std::vector<std::string> out = lines(r.out);

        // Maps an id to KvPeer's output from that task's report line to the very end, so it also
        // takes in later reports and the summary. Checks that concern one task must therefore look
        // at fixed indexes near the front.
        std::map<std::string, std::vector<std::string>> fromReport;
        for (const char* id : {"alpha", "beta", "gamma"}) {
            for (const std::string& line : out) {
                // The bracket has to be the first character. Failed lines in the summary hold the
                // same id and position but are indented, so they are not taken for reports.
                if (line.rfind("[", 0) == 0 && contains(line, std::string(" ") + id + " ")) {
                    fromReport[id] = linesFrom(out, line);
                }
            }
            ASSERT_FALSE(fromReport[id].empty()) << id << "\n" << r.out;
        }
        // A task that ended abnormally has no exit code to show; its line gives the description of
        // the abort instead.
        EXPECT_TRUE(contains(fromReport["gamma"][0], kAbortDescription)) << fromReport["gamma"][0];
        const auto& beta = fromReport["beta"];
        if (c.header == nullptr) {
            // Without the option no header may appear anywhere, not for the failed tasks either.
            EXPECT_FALSE(contains(r.out, "output of ")) << r.out;
        } else {
            ASSERT_GE(beta.size(), 2u);
            EXPECT_EQ(beta[1], "  output of beta (" + betaFile + c.header) << r.out;
            for (int line = c.firstLine; line <= 50; ++line) {
                const std::size_t at = static_cast<std::size_t>(line - c.firstLine) + 2;
                ASSERT_LT(at, beta.size());
                EXPECT_EQ(beta[at], "  | line " + std::to_string(line));
            }
            // The index just behind the last output line: for firstLine 48 it is 50 - 48 + 3 = 5.
            // At least the summary follows there, so the index must exist.
            const std::size_t after = static_cast<std::size_t>(50 - c.firstLine) + 3;
            ASSERT_LT(after, beta.size());
            EXPECT_FALSE(contains(beta[after], "  | ")) << "no more than asked for";
            const auto& gamma = fromReport["gamma"];
            ASSERT_GE(gamma.size(), 2u);
            // Under Wine the runtime may leave words of its own in the task's output.
            EXPECT_EQ(gamma[1].rfind("  output of gamma (" + gammaFile, 0), 0u) << gamma[1];
            if (!kWindows) {
                EXPECT_EQ(gamma[1], "  output of gamma (" + gammaFile + "): empty");
            }
            // Covers everything printed from alpha's report on, so output shown late would be
            // noticed as well.
            for (const std::string& line : fromReport["alpha"]) {
                EXPECT_FALSE(contains(line, "output of alpha")) << "alpha passed";
            }
        }

        const std::vector<std::string> summary = linesFrom(out, "Summary: ");
        // The summary line and the two failed tasks, with nothing after them.
        ASSERT_EQ(summary.size(), 3u) << r.out;
        EXPECT_EQ(summary[0].rfind("Summary: 3 tasks reported, 2 failed, ", 0), 0u);
        std::map<std::string, std::string> failedLines;
        for (std::size_t i = 1; i < summary.size(); ++i) {
            EXPECT_EQ(summary[i].rfind("  FAILED  [", 0), 0u) << summary[i];
            // The order of the failed lines depends on which task ended first, so they are filed
            // by id. A line without beta counts as gamma's and is held against gamma's text below.
            failedLines[contains(summary[i], " beta ") ? "beta" : "gamma"] = summary[i];
        }
        EXPECT_TRUE(contains(failedLines["beta"],
                             " beta   exit 3  Second task  (output: " + betaFile + ")"))
            << failedLines["beta"];
        // Two spaces after "gamma" and three after "beta" put the next column in the same place: 5
        // + 2 and 4 + 3 are both 7.
        EXPECT_TRUE(contains(failedLines["gamma"], std::string(" gamma  ") + kAbortDescription +
                                                       "  Aborts  (output: " + gammaFile + ")"))
            << failedLines["gamma"];
    }
}

// The JUnit file carries each task's output (the end of a long one), reads back with the
// captions unchanged, and the JSON file gives seconds as plain decimals and ends with a summary.
TEST_F(KvPeerRun, ReportFilesHoldOutputAndReadBackUnchanged) {
    // In an XML attribute a conforming parser turns a raw tab or newline into a space, so a
    // caption with them survives only as character references. This is the text that both parsers,
    // the runner's side and the test's, should arrive at.
    const std::string caption = "tab\tand\nnewline";
    // 120000 lines of "line N" make 1328895 bytes with one-byte line ends: 720000 for the word,
    // the space and the newline, and 608895 for the digits. That is above the 1048576 bytes that
    // the JUnit file takes from one output.
    writeProfile({{"small", "--out=hello", "tab&#9;and&#10;newline"},
                  {"big", "--lines=120000 --exit=2", "Writes a lot"}});
    const ProcessResult r = runPeer({"--json", "r.json", "--junit", "j.xml", "KvProfile.xml"});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::uintmax_t bigSize = fs::file_size(dir / "out" / "big.txt");
    // The subtraction below is unsigned and would wrap round for a smaller file, and no note about
    // left-out bytes would be due at all.
    ASSERT_GT(bigSize, 1024u * 1024u);

    const std::string junitText = readFile(dir / "j.xml");
    // Looked for in the raw text, because once parsed a reference and the character it stands for
    // are the same.
    EXPECT_TRUE(contains(junitText, "value=\"tab&#9;and&#10;newline\"")) << "as references";
    ptree junit;
    std::istringstream in(junitText);
    boost::property_tree::read_xml(in, junit);
    std::map<std::string, const ptree*> cases;
    for (const auto& [name, child] : junit.get_child("testsuites.testsuite")) {
        if (name == "testcase") cases[child.get<std::string>("<xmlattr>.name")] = &child;
    }
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases["small"]->get<std::string>("properties.property.<xmlattr>.value"), caption);
    // A short output is carried as it is, with no note before it and no newline added.
    EXPECT_EQ(cases["small"]->get<std::string>("system-out"), "hello");
    EXPECT_EQ(cases["big"]->get<std::string>("failure.<xmlattr>.message"), "exit code 2");
    const std::string bigOut = cases["big"]->get<std::string>("system-out");
    // With one-byte line ends this is 1328895 - 1048576 = 280319 bytes left out. With "\r\n" the
    // file is larger by one byte a line, so the number is worked out from the real size.
    const std::string cutNote = "[the first " + std::to_string(bigSize - 1024 * 1024) +
                                " bytes of " + (fs::path("out") / "big.txt").string() +
                                " are left out]\n";
    EXPECT_EQ(bigOut.rfind(cutNote, 0), 0u) << bigOut.substr(0, 100);
    // What is kept is exactly the last 1 MiB, counted in bytes, so the cut may fall in the middle
    // of a line.
    EXPECT_EQ(bigOut.size(), cutNote.size() + 1024 * 1024);
    // The task's own line ends, as its C runtime wrote them.
    const std::string lastLine = std::string("line 120000") + (kCrLfLineEnds ? "\r\n" : "\n");
    EXPECT_EQ(bigOut.substr(bigOut.size() - lastLine.size()), lastLine);

    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    ASSERT_EQ(json.size(), 3u);
    for (const std::string& line : json) {
        for (const char* field : {"\"seconds\":", "\"elapsed\":"}) {
            const std::size_t at = line.find(field);
            // A line need not have both fields, so a missing one is passed over.
            if (at == std::string::npos) continue;
            // Cuts the number out of the raw line, since parsing would hide how it was written.
            // For "seconds":0.012, the field takes 10 characters, the comma ends the number, and
            // "0.012" is left.
            const std::string number = line.substr(
                at + std::strlen(field), line.find_first_of(",}", at) - at - std::strlen(field));
            // Digits and a point only: an exponent such as 1e-05 would fail here.
            EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << line;
            // For "0.012" the size is 5 and the point is at 1, which leaves 4: the point and three
            // decimals.
            EXPECT_EQ(number.size() - number.find('.'), 4u) << "milliseconds: " << line;
        }
    }
    const boost::json::object summary = boost::json::parse(json.back()).as_object();
    EXPECT_EQ(summary.at("record").as_string(), "summary");
    EXPECT_EQ(summary.at("end").as_string(), "finished");
    EXPECT_EQ(summary.at("reported").to_number<int>(), 2);
    EXPECT_EQ(summary.at("failed").to_number<int>(), 1);
    EXPECT_EQ(summary.at("exitCode").to_number<int>(), 1);
    EXPECT_EQ(boost::json::parse(json[0]).as_object().at("record").as_string(), "report");
}

// Off a terminal, a line now and then says how long the run has gone and what still runs.
TEST_F(KvPeerRun, ProgressLinesNameTheTasksStillRunning) {
    const fs::path gate = dir / "gate";
    // The third task has no Id, so the counts speak of 2 tasks although 3 run. It is named in the
    // progress line only by the remark at its end.
    writeProfile({{"quick", "--exit=0", "Ends at once"},
                  {"slow", "--waitfile=" + gate.string(), "Ends once the gate is open"},
                  {"", "--exit=0", "Never reported"}});
    StartedProgram peer(programPath("KvPeer"),
                        {"--instance", instance, "--progress-every", "0.2", "KvProfile.xml"},
                        dir.path());
    // Everything after "1 of 2" in a progress line once quick has been reported and slow is still
    // waiting.
    const std::string progress =
        " reported, 0 failed; still running: slow (1 task without an Id, never reported)";
    const bool seen = waitFor([&] { return contains(peer.outputSoFar(), "1 of 2" + progress); });
    // The gate is opened whether or not the line was seen, and the result asserted only after
    // finish(). An ASSERT before this point would leave the test with slow still waiting.
    writeFile(gate, "");
    const ProcessResult r = peer.finish();
    ASSERT_TRUE(seen) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::size_t progressLines = 0;
    for (const std::string& line : lines(r.out)) {
        // KvPeer's opening line has the same prefix, so the elapsed time is needed to tell
        // progress lines from it.
        if (line.rfind("KvPeer: ", 0) != 0 || !contains(line, " s elapsed, ")) continue;
        ++progressLines;
        // "KvPeer: 1.4 s elapsed, 1 of 2 reported, ...", before or after quick's report.
        const std::size_t seconds = std::string("KvPeer: ").size();
        EXPECT_NE(line.find(" s elapsed, ", seconds), std::string::npos) << line;
        // Before quick's report, both are still running.
        EXPECT_TRUE(contains(line, " of 2 reported, 0 failed; still running: ")) << line;
        // Compares the end of the line from "slow" on. A line printed before quick's report names
        // quick as running too, so the part before "slow" may differ while the tail stays the
        // same.
        EXPECT_EQ(line.substr(line.size() - progress.size() + progress.find("slow")),
                  progress.substr(progress.find("slow")))
            << line;
    }
    // How many lines come depends on timing, so one is all that can be asked for.
    EXPECT_GE(progressLines, 1u);
    EXPECT_EQ(lines(r.out).back().rfind("Summary: 2 tasks reported, 0 failed", 0), 0u) << r.out;
}

// What would lose output or reports without a word is said before the run, which goes on.
TEST_F(KvPeerRun, WarnsOfLostOutputAndSharedIdsAndRunsOn) {
    // The warnings are prefixes of the lines expected on standard error, in order. That allows a
    // text to stop before something that varies, as the one for "missing" does before the folder's
    // path.
    struct Case {
        const char* name;
        std::string outputDir;
        std::vector<ProfileTaskEntry> tasks;
        std::vector<std::string> warnings;
    };
    // Tasks are counted from 1. The shared-file remark appears for two tasks without an Id but not
    // for one, which has nobody to collide with; an empty Id gives the file name ".txt". Three
    // tasks with the Id "a" still make a single warning, about the first two of them, tasks 1 and
    // 3.
    const Case cases[] = {
        {"nothing to warn of", "out", {{"a", "", ""}, {"b", "", ""}}, {}},
        // No report names them, and their output goes to one file, each over the last.
        {"tasks without an id",
         "out",
         {{"a", "", ""}, {"b", "", ""}, {"", "", ""}, {"", "", ""}},
         {"KvPeer: warning: tasks 3 and 4 have no Id: the runner never reports them, and only "
          "its exit code counts their failures; they share one output file, " +
          (fs::path("out") / ".txt").string()}},
        {"one task without an id",
         "out",
         {{"a", "", ""}, {"", "", ""}},
         {"KvPeer: warning: task 2 has no Id: the runner never reports it, and only its exit "
          "code counts its failure"}},
        {"no output directory",
         "missing",
         {{"a", "", ""}},
         {"KvPeer: warning: the output directory \"missing\" does not exist (taken against "}},
        {"a shared id",
         "out",
         {{"a", "", ""}, {"b", "", ""}, {"a", "", ""}, {"a", "", ""}},
         {"KvPeer: warning: tasks 1 and 3 share the Id \"a\": their reports and output files "
          "collide"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "KvProfile.xml", kvhTaskProfile(c.tasks, c.outputDir));
        instance = uniqueInstanceName("kvpeer-warn");
        const ProcessResult r = runPeer({"KvProfile.xml"});
        // A warning does not touch the exit code: the tasks pass, so the run does.
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::vector<std::string> err = lines(r.err);
        // Asserted first because the loop uses the same index for both lists. It also makes an
        // unexpected extra warning a failure, above all in the case that expects none.
        ASSERT_EQ(err.size(), c.warnings.size()) << r.err;
        for (std::size_t i = 0; i < err.size(); ++i) {
            EXPECT_EQ(err[i].rfind(c.warnings[i], 0), 0u) << err[i];
        }
        EXPECT_TRUE(contains(r.out, "Summary: ")) << r.out;
    }
}

TEST_F(KvPeerRun, TextFileIsRelayedWholeBeforeTheSummary) {
    // The task ends only once the text has begun to show, so its report comes amid the text.
    writeProfile({{"only", "--waitfile=gate-only", "The only task"}});
    std::vector<std::string> textLines;
    std::string text;
    // 600 lines of 14 characters, a number and a newline come to 9000 + 1690 = 10690 bytes, above
    // the 8000 asked for below.
    for (int i = 0; i < 600; ++i) {
        textLines.push_back("peer log line " + std::to_string(i));
        text += textLines.back() + "\n";
    }
    ASSERT_GT(text.size(), 8000u) << "several blocks";
    textLines.push_back("no newline at the end");
    // The last line has no newline, so the relay has to bring out an unfinished line as well and
    // still keep it apart from the summary.
    writeFile(dir / "log.txt", text + textLines.back());

    const ProcessResult r =
        runPeerReleasing({"--text", "log.txt", "KvProfile.xml"}, {{"peer log line 0", "only"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The report's line may come anywhere between the text's lines, but always on its own.
    std::vector<std::string> out;
    std::size_t reportLines = 0;
    for (const std::string& line : lines(r.out)) {
        // "ok" is padded to the width of "FAILED", which gives the five spaces. The report is
        // taken out here so that the remaining lines can be compared with the text in one go.
        if (line.rfind("[1/1] ok     only", 0) == 0) {
            ++reportLines;
        } else {
            out.push_back(line);
        }
    }
    EXPECT_EQ(reportLines, 1u) << r.out;
    // 601 lines of text plus KvPeer's opening line and the summary make 603.
    ASSERT_EQ(out.size(), textLines.size() + 2) << r.out;
    EXPECT_TRUE(contains(out.front(), "KvPeer: running KvProfile.xml")) << out.front();
    EXPECT_TRUE(contains(out.front(), ": 1 task, 1 with an id")) << out.front();
    // Comparing the whole sequence catches lines that were lost, doubled, split or put in another
    // order.
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end() - 1), textLines);
    EXPECT_EQ(out.back().rfind("Summary: 1 task reported, 0 failed", 0), 0u) << out.back();
}

// Runs in which no report carries lastTask, or none comes at all: KvPeer must still end the
// stream, or the runner would wait for it for ever.
struct NoLastCase {
    const char* name;
    std::vector<ProfileTaskEntry> tasks;
    std::vector<Release> releases;
    // Counts failed tasks without an Id too, so it can be 1 while the summary speaks of 0 failed.
    int exitCode;
    const char* summary;
    // The line after the summary, once the runner has ended; nullptr: the summary is the last.
    const char* after = nullptr;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of NoLastCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const NoLastCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's folder and helpers with gtest's parameter, so GetParam() and
// runPeerReleasing can be used in one test body.
class KvPeerNoLast : public KvPeerRun, public ::testing::WithParamInterface<NoLastCase> {};

TEST_P(KvPeerNoLast, EndsTheRunAndShowsTheSummary) {
    const NoLastCase& c = GetParam();
    writeProfile(c.tasks);
    const ProcessResult r = runPeerReleasing({"KvProfile.xml"}, c.releases);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::vector<std::string> out = lines(r.out);
    // Guards the index below: a case with a closing line needs at least two lines of output.
    ASSERT_GE(out.size(), c.after ? 2u : 1u);
    // With a line expected after it, the summary is the last but one; otherwise it is the last.
    EXPECT_EQ(out[out.size() - (c.after ? 2 : 1)].rfind(c.summary, 0), 0u) << r.out;
    if (c.after) {
        EXPECT_EQ(out.back(), c.after) << r.out;
    }
    EXPECT_FALSE(anySegmentExists(instance));
}

// In the second case the runner's code is 1 and no failed report exists, so 1 - 0 = 1 failure is
// left for the tasks without an Id, out of 2. In the last case nothing runs, yet the run must
// still end and print its summary.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvPeerNoLast,
    ::testing::Values(
        // The unreported task ends only once the reported one was shown.
        NoLastCase{"last_task_to_end_has_no_id",
                   {{"early", "--exit=0", "Ends first"},
                    {"", "--waitfile=gate-late", "Ends last, unreported"}},
                   {{" early ", "late"}},
                   0,
                   "Summary: 1 task reported, 0 failed"},
        NoLastCase{"no_task_has_an_id",
                   {{"", "--exit=2", "Fails unreported"}, {"", "--exit=0", "Passes"}},
                   {},
                   1,
                   "Summary: 0 tasks reported, 0 failed",
                   // "0 failed" never stands alone beside a non-zero exit.
                   "Tasks without an Id: 1 of 2 tasks failed, by the runner's count (its exit "
                   "code less the failed reports); no report names them"},
        NoLastCase{"no_task_at_all", {}, {}, 0, "Summary: 0 tasks reported, 0 failed"}),
    CaseName());

// Drives the runner into one failure after another and follows it through everything KvPeer leaves
// behind: exit code, both output streams, the segments and four report files.
TEST_F(KvPeerRun, RunnerFailureGivesItsCodeNamesTheStageAndRemovesTheSegments) {
    // An empty runnerLine asks for the stage's prefix alone. The hint is matched as a beginning,
    // so it can stop before a path that varies.
    struct Case {
        const char* name;
        std::string profile;  // empty: no profile file at all
        Stage stage;
        std::string runnerLine;  // after the stage's prefix
        std::string hint;        // what KvPeer's second line says the runner's message is about
    };
    std::string deep;
    // The elements are never closed, so this text is malformed as well; the depth has to be what
    // is reported.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    // A profile with the tool table `tools` and the project `project`.
    const auto profile = [](const std::string& tools, const std::string& project) {
        return "<BuildSet><Environments><Environment><Tools>" + tools +
               "</Tools></Environment></Environments>" + project + "</BuildSet>";
    };
    // The path leads to a program that exists, so a case using this tool fails for the reason it
    // names and not over the tool table.
    const std::string knownTool =
        "<Tool Name=\"t\" Path=\"" + programPath("kvh_task").string() + "\"/>";
    // The hints count tasks and tools from 1, so "none" is asked for by task 2 and "gone" is tool
    // 2. A missing file is caught by the check stage, before loading; the other cases get as far
    // as loading.
    const Case cases[] = {
        {"malformed XML", "<BuildSet><Project>", Stage::ProfileLoad, "",
         "the profile is not well-formed XML"},
        {"unknown tool",
         profile(knownTool,
                 "<Project WorkingDir=\".\"><Task Tool=\"t\" Params=\"\" Caption=\"c\" Id=\"a\"/>"
                 "<Task Tool=\"none\" Params=\"\" Caption=\"c\" Id=\"x\"/></Project>"),
         Stage::ProfileLoad, "Unexpected tool name: none",
         "task 2 (Id \"x\") names the tool \"none\", which the Tools do not list"},
        {"tool program missing",
         profile(knownTool + "<Tool Name=\"gone\" Path=\"bin/gone\"/>",
                 "<Project WorkingDir=\".\"/>"),
         Stage::ProfileLoad, "Invalid task executable path: ",
         "tool 2 (Name \"gone\") names the program \"bin/gone\", which does not exist"},
        {"working directory missing", profile(knownTool, "<Project WorkingDir=\"nowhere\"/>"),
         Stage::ProfileLoad,
         "Invalid working directory path: ", "the project's WorkingDir \"nowhere\" does not exist"},
        {"attribute missing",
         profile(knownTool,
                 "<Project WorkingDir=\".\"><Task Tool=\"t\" Caption=\"c\" Id=\"p\"/></Project>"),
         Stage::ProfileLoad, "", "task 1 (Id \"p\") has no Params attribute"},
        {"no profile", "", Stage::ProfileCheck, "", "there is no profile at "},
        {"nested too deeply", deep, Stage::ProfileLoad,
         "Profile nested too deeply: ", "the profile is nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the case with no profile would run with the one left by the case before it.
        fs::remove(dir / "KvProfile.xml");
        if (!c.profile.empty()) writeFile(dir / "KvProfile.xml", c.profile);
        instance = uniqueInstanceName("kvpeer-fail");
        const ProcessResult r = runPeer({"--junit", "junit.xml", "--json", "r.json", "--trace",
                                         "t.json", "--html", "r.html", "KvProfile.xml"});
        const FailureStage& stage = failureStage(c.stage);
        // The exit code as the parent process receives it. The message checked further down gives
        // the stage's own code, and the two need not be the same number.
        EXPECT_EQ(r.exitCode, failureExit(c.stage)) << r.out << r.err;
        // The runner's message is expected in KvPeer's standard output, while KvPeer's own two
        // lines go to standard error.
        EXPECT_TRUE(contains(r.out, stage.prefix + c.runnerLine)) << r.out;
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_TRUE(contains(err[0], "stage \"" + std::string(stage.name) + "\"")) << err[0];
        EXPECT_EQ(err[1].rfind("KvPeer: " + c.hint, 0), 0u) << err[1];
        // KvPeer's current directory, which is the test's folder.
        EXPECT_TRUE(contains(err[1], "; relative paths are taken against ")) << err[1];
        // Only the last part of the folder's path is compared, so it does not matter how the
        // folders above it are spelled.
        EXPECT_TRUE(contains(err[1].substr(err[1].find("; relative paths")),
                             dir.path().filename().string()))
            << err[1];
        EXPECT_TRUE(contains(err[0], "exit code " + std::to_string(stage.code))) << err[0];
        EXPECT_FALSE(anySegmentExists(instance));

        ptree junit;
        boost::property_tree::read_xml((dir / "junit.xml").string(), junit);
        EXPECT_EQ(junit.get<int>("testsuites.testsuite.<xmlattr>.errors"), 1);
        // The JUnit error repeats the first line of standard error word for word, without the
        // program's name in front.
        EXPECT_EQ(junit.get<std::string>("testsuites.testsuite.testcase.error.<xmlattr>.message"),
                  err[0].substr(std::string("KvPeer: ").size()));
        const std::vector<std::string> json = lines(readFile(dir / "r.json"));
        ASSERT_EQ(json.size(), 1u) << "only the summary";
        const boost::json::object summary = boost::json::parse(json[0]).as_object();
        EXPECT_EQ(summary.at("end").as_string(), "runner failure");
        EXPECT_EQ(summary.at("exitCode").to_number<int>(), failureExit(c.stage));
        EXPECT_EQ(readTrace(dir / "t.json").end, "runner failure");
        const std::string page = readFile(dir / "r.html");
        EXPECT_TRUE(contains(page, ": the runner failed</h1>")) << page;
        // The tasks of a profile KvPeer could read are there, never reported.
        for (const auto& [id, outcome] : htmlTaskOutcomes(page)) {
            EXPECT_EQ(outcome, "not reported") << id;
        }
    }
}

// A POSIX parent sees 8 bits of an exit code: 256 failures would read as 0, success, and 255 as
// the profile stage's code. There the count stops at 235; Windows passes it whole. The summary
// counts the reports, so it always gives the true number.
TEST_F(KvPeerRun, ManyFailuresNeverReadAsSuccessOrAsAStage) {
    std::vector<ProfileTaskEntry> tasks = {{"passes", "--exit=0", "Passes"}};
    // With the passing task this makes 257 tasks, so the count of failures, 256, is the first that
    // has nothing left in its low 8 bits.
    for (int i = 1; i <= 256; ++i) tasks.push_back({"f" + std::to_string(i), "--exit=1", ""});
    writeProfile(tasks);
    const ProcessResult r = runPeer({"KvProfile.xml"});
    EXPECT_EQ(r.exitCode, kWindows ? 256 : 235) << r.err;
    EXPECT_EQ(r.err, "") << "no stage is named";
    const std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(contains(r.out, "Summary: 257 tasks reported, 256 failed")) << out.back();
    // Positions from [1/257] to [257/257] and ids of 2 to 6 characters: one column for all.
    std::size_t reportLines = 0;
    for (const std::string& line : out) {
        if (line.rfind("[", 0) != 0) continue;
        ++reportLines;
        // The text is 9 + 1 + 6 + 1 + 6 + 1 = 24 characters long, so " exit " must be found at 24
        // in each report. A line beginning "[1/257]" is two characters shorter at the front and
        // has to make up for them.
        EXPECT_EQ(line.find(" exit "), std::string("[257/257] FAILED passes ").size()) << line;
    }
    EXPECT_EQ(reportLines, 257u);
}

// A runner that ends by itself before its last report (ended from outside, or not a runner at
// all) is a failure even with exit code 0: said so, its tasks recorded as never reported.
TEST_F(KvPeerRun, ARunnerThatEndsBeforeItsLastReportIsAFailure) {
    writeProfile({{"first", "--exit=0", "Never started"}, {"second", "--exit=0", ""}});
    // A program that exits at once with code 0 and reports nothing stands in for the runner.
    const ProcessResult r = runPeer(
        {"--runner", programPath("kvh_task").string(), "--json", "r.json", "KvProfile.xml"});
    // KvPeer does not pass on the runner's 0 here, since that would read as a run that passed.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err,
                         "KvPeer: the runner ended with exit code 0 before the run was "
                         "complete"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "runner failure, 2 tasks not reported")) << r.out;
    const std::vector<std::string> json = lines(readFile(dir / "r.json"));
    // Both tasks get a record although neither was reported, and the summary follows them.
    ASSERT_EQ(json.size(), 3u);
    // Matched against the raw text, so this also fixes the field's spelling and the lack of spaces
    // around the colon.
    EXPECT_TRUE(contains(json[0], "\"status\":\"never reported\"")) << json[0];
    EXPECT_TRUE(contains(json[2], "\"end\":\"runner failure\",\"exitCode\":1")) << json[2];
    EXPECT_FALSE(anySegmentExists(instance));
}

TEST_F(KvPeerRun, SetupFailuresEndWith125AndLeaveOthersSegmentsAlone) {
    writeProfile({{"only", "--exit=0", "The only task"}});
    {
        // No profile is named, so KvPeer falls back to KvProfile.xml in its current directory, and
        // the missing runner is the only thing wrong.
        const ProcessResult r = runPeer({"--runner", (dir / "no-such-runner").string()});
        EXPECT_EQ(r.exitCode, 125);
        EXPECT_TRUE(contains(r.err, "no-such-runner")) << r.err;
        EXPECT_FALSE(anySegmentExists(instance));
    }
    {
        // Someone else's segments under the chosen name: KvPeer refuses and keeps its hands off.
        peer::PeerSegments taken(instance);
        // `taken` has to stay alive over this run and the checks after it; its segments are what
        // makes the name unavailable.
        const ProcessResult r = runPeer({"KvProfile.xml"});
        EXPECT_EQ(r.exitCode, 125);
        EXPECT_TRUE(contains(r.err, "already exists")) << r.err;
        EXPECT_TRUE(contains(r.err,
                             "KvPeer: option '--instance': cannot create the segments of "
                             "instance '" +
                                 instance + "'"))
            << r.err;
        // KvPeer removes its own segments on the way out. Were it to do so after a refusal too,
        // the other owner's would be gone by now.
        EXPECT_TRUE(anySegmentExists(instance));
    }
}

TEST_F(KvPeerRun, AReportFileThatIsAnInputIsRefusedAndTheInputKept) {
    writeProfile({{"only", "--exit=0", "The only task"}});
    // Kept to compare with after each case: a report file opened for writing would have emptied
    // the profile.
    const std::string profile = readFile(dir / "KvProfile.xml");
    writeFile(dir / "text.txt", "relayed\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Spellings such as "./KvProfile.xml" and "out/../KvProfile.xml" show that the names are
    // compared as files and not as text. The "r.out" cases go further: neither name exists yet, so
    // the match cannot rest on looking up an existing file.
    const std::vector<Case> cases = {
        {{"--junit", "KvProfile.xml", "KvProfile.xml"}, "--junit names the profile"},
        {{"--json", "KvProfile.xml"}, "--json names the profile"},  // the default profile
        {{"--json", "./KvProfile.xml", "KvProfile.xml"}, "--json names the profile"},
        {{"--json", "out/../KvProfile.xml", "KvProfile.xml"}, "--json names the profile"},
        {{"--json", "text.txt", "--text", "text.txt", "KvProfile.xml"},
         "--json names the --text file"},
        {{"--junit", "./text.txt", "--text", "text.txt", "KvProfile.xml"},
         "--junit names the --text file"},
        {{"--json", "r.out", "--junit", "out/../r.out", "KvProfile.xml"},
         "--json and --junit name the same file"},
        {{"--html", "KvProfile.xml"}, "--html names the profile"},
        {{"--trace", "text.txt", "--text", "text.txt", "KvProfile.xml"},
         "--trace names the --text file"},
        {{"--trace", "r.out", "--html", "./r.out", "KvProfile.xml"},
         "--trace and --html name the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult r = runPeer(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.err, std::string("KvPeer: ") + c.message)) << r.err;
        EXPECT_EQ(readFile(dir / "KvProfile.xml"), profile);
        EXPECT_EQ(readFile(dir / "text.txt"), "relayed\n");
        // The refusal has to come before any report file is created under its final name.
        EXPECT_FALSE(fs::exists(dir / "r.out"));
        EXPECT_FALSE(fs::exists(dir / "out" / "only.txt")) << "nothing was run";
    }
}

// The files in `dir` whose names begin with a dot: report files being written aside.
std::vector<std::string> asideFiles(const fs::path& dir) {
    std::vector<std::string> names;
    // Looks at the folder itself and not into its subfolders. The order of the entries is
    // unspecified, so callers must not rely on it.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') names.push_back(name);
    }
    return names;
}

// Reports of an earlier run, which a new one may replace.
const std::string kOlderJson = "{\"record\":\"summary\",\"reported\":0}\n";
const std::string kOlderJUnit = "<?xml version=\"1.0\"?>\n<testsuites name=\"older\"/>\n";

TEST_F(KvPeerRun, AFailedRunLeavesOlderReportsAsTheyWere) {
    writeProfile({{"only", "--exit=0", "The only task"}});
    writeFile(dir / "reports.json", kOlderJson);
    writeFile(dir / "junit.xml", kOlderJUnit);
    // The run fails after the report files were set up: the segments' name is taken.
    peer::PeerSegments taken(instance);
    // Both report names are in use already, so leaving the old contents in place means that
    // nothing was written to them directly.
    const ProcessResult r =
        runPeer({"--json", "reports.json", "--junit", "junit.xml", "KvProfile.xml"});
    EXPECT_EQ(r.exitCode, 125) << r.err;
    EXPECT_EQ(readFile(dir / "reports.json"), kOlderJson);
    EXPECT_EQ(readFile(dir / "junit.xml"), kOlderJUnit);
    // The files written aside must be gone as well, although the run ended before there was
    // anything to report.
    EXPECT_EQ(asideFiles(dir.path()), std::vector<std::string>{});
}

// A trace or HTML name that holds something else (a mistyped name, say) is refused before the
// run, and the file is kept.
TEST_F(KvPeerRun, ATraceOrPageNameHoldingSomethingElseIsRefusedBeforeTheRun) {
    writeProfile({{"only", "--exit=0", "The only task"}});
    writeFile(dir / "notes.html", "<p>my notes</p>\n");
    for (const char* option : {"--trace", "--html"}) {
        SCOPED_TRACE(option);
        const ProcessResult r = runPeer({option, "notes.html", "KvProfile.xml"});
        EXPECT_EQ(r.exitCode, 2);
        // The text stops at "than a " because what follows depends on the option.
        EXPECT_TRUE(contains(r.err, "notes.html holds something else than a ")) << r.err;
        EXPECT_EQ(readFile(dir / "notes.html"), "<p>my notes</p>\n");
        EXPECT_FALSE(fs::exists(dir / "out" / "only.txt")) << "nothing was run";
    }
}

TEST_F(KvPeerRun, ReportFilesReplaceOlderOnesOnlyWhenComplete) {
    // The second task holds the run open, which gives the test a moment with one report written
    // and the run not yet over.
    writeProfile({{"first", "--exit=0", "Ends at once"},
                  {"second", "--waitfile=gate --exit=0", "Waits for the gate"}});
    writeFile(dir / "reports.json", kOlderJson);
    writeFile(dir / "junit.xml", kOlderJUnit);
    StartedProgram peer(
        programPath("KvPeer"),
        {"--instance", instance, "--json", "reports.json", "--junit", "junit.xml", "KvProfile.xml"},
        dir.path());
    // The first report has been shown, so its JSON line has been written, aside.
    ASSERT_TRUE(waitFor([&] { return contains(peer.outputSoFar(), "[1/2]"); }));
    // One report is out by now, yet the old file is still untouched under its own name.
    EXPECT_EQ(readFile(dir / "reports.json"), kOlderJson);
    EXPECT_EQ(readFile(dir / "junit.xml"), kOlderJUnit);
    // Both are open aside from the start; the JUnit file is filled at the end.
    const std::vector<std::string> aside = asideFiles(dir.path());
    ASSERT_EQ(aside.size(), 2u);
    // The name of a file written aside contains the name it will get. Directory order is
    // unspecified, so either of the two may be the JSON one.
    const std::string jsonAside = contains(aside.front(), "reports.json") ? aside[0] : aside[1];
    EXPECT_TRUE(contains(readFile(dir / jsonAside), "\"first\"")) << jsonAside;
    writeFile(dir / "gate", "");
    const ProcessResult r = peer.finish();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(lines(readFile(dir / "reports.json")).size(), 3u) << "two reports and the summary";
    ptree junit;
    boost::property_tree::read_xml((dir / "junit.xml").string(), junit);
    EXPECT_EQ(junit.get<int>("testsuites.testsuite.<xmlattr>.tests"), 2);
    // Both have left their temporary names by the time KvPeer ends.
    EXPECT_EQ(asideFiles(dir.path()), std::vector<std::string>{});
}

TEST(KvPeerCommandLine, BadOptionsExitWith2AndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // 65535 is the largest number of jobs, so 65536 and 65537 are the nearest that must be
    // refused; cut to 16 bits they would read as 0 and 1. 1000000000.5 lies just above the limit
    // for seconds, and 400 nines and 1e400 are beyond what a double can hold. -j and --jobs count
    // as one option, and the message names the spelling that came second.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"KvProfile.xml", "--json"}, "option '--json' needs a value"},
        {{"one.xml", "two.xml"}, "more than one profile given: 'two.xml'"},
        {{"--text="}, "option '--text' needs a non-empty value"},
        {{"--junit", "a.xml", "--junit", "b.xml"}, "option '--junit' given twice"},
        {{"--slurm=--comment='open"}, "option '--slurm': unterminated single quote"},
        {{"--slurm", "--slurm=-p ci"}, "option '--slurm' given twice"},
        {{"--json", "-"}, "option '--json' cannot write to standard output"},
        {{"--junit=-"}, "option '--junit' cannot write to standard output"},
        {{"--trace", "-"}, "option '--trace' cannot write to standard output"},
        {{"--html=-"}, "option '--html' cannot write to standard output"},
        {{"--timeout", "0"}, "option '--timeout' needs a number of seconds above 0, not '0'"},
        {{"--timeout=1e3"}, "option '--timeout' needs a number of seconds above 0, not '1e3'"},
        {{"--grace", "-1"}, "option '--grace' needs a number of seconds, not '-1'"},
        {{"--progress-every", "soon"}, "option '--progress-every' needs a number of seconds"},
        {{"--output-on-failure=0"}, "option '--output-on-failure' needs a number of lines above 0"},
        {{"--output-on-failure", "--output-on-failure=3"},
         "option '--output-on-failure' given twice"},
        {{"-j"}, "option '-j' needs a value"},
        {{"-jx"}, "option '-j' needs a whole number, not 'x'"},
        {{"--jobs", "-1"}, "option '--jobs' needs a whole number, not '-1'"},
        {{"-j2", "--jobs=3"}, "option '--jobs' given twice"},
        {{"--jobs=2", "-j3"}, "option '-j' given twice"},
        {{"-j", "65536"}, "option '-j' needs a whole number from 0 to 65535, not '65536'"},
        {{"-j99999999999"}, "option '-j' needs a whole number from 0 to 65535, not '99999999999'"},
        {{"--jobs=65537"}, "option '--jobs' needs a whole number from 0 to 65535, not '65537'"},
        {{"--timeout", "1e300"},
         "option '--timeout' is too large: at most 1000000000 seconds, not '1e300'"},
        {{"--timeout", "1000000000.5"},
         "option '--timeout' is too large: at most 1000000000 seconds, not '1000000000.5'"},
        {{"--timeout", std::string(400, '9')}, "option '--timeout' is too large"},
        {{"--task-timeout=1e400"}, "option '--task-timeout' is too large"},
        {{"--grace", "1E+10"}, "option '--grace' is too large"},
        {{"--retries", "two"}, "option '--retries' needs a whole number, not 'two'"},
        {{"--task-timeout", "0"}, "option '--task-timeout' needs a number of seconds above 0"},
        {{"--select="}, "option '--select' needs a non-empty value"},
        {{"--rerun-failed"}, "option '--rerun-failed' needs a value"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The arguments go in as they stand, with no --instance added, since each case is expected
        // to stop at the command line.
        const ProcessResult r = runProgram(programPath("KvPeer"), c.args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, std::string("KvPeer: ") + c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "--help")) << r.err;
    }
    // One folder serves all the cases, so a file left by any of them, such as the a.xml or b.xml
    // of a refused --junit, would show here.
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was run";
}

TEST(KvPeerCommandLine, HelpDescribesEveryOptionAndFailureCode) {
    TempDir dir;
    const ProcessResult r = runProgram(programPath("KvPeer"), {"--help"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option : {"--instance",
                               "--runner",
                               "--text",
                               "--json",
                               "--junit",
                               "--trace",
                               "--html",
                               "--output-on-failure[=LINES]",
                               "--timeout SECONDS",
                               "--grace SECONDS",
                               "--progress-every SECONDS",
                               "--slurm",
                               "--no-status",
                               "--version",
                               "--help",
                               "--list",
                               "--select REGEX",
                               "--exclude REGEX",
                               "--rerun-failed JSON-FILE",
                               "--stop-on-failure",
                               "-j N, --jobs N",
                               "--task-timeout SECONDS",
                               "--retries N",
                               "--capture-stderr"}) {
        EXPECT_TRUE(contains(r.out, option)) << option;
    }
    // Every option of --help is in the README too.
    const std::string readme = readFile(fs::path(KV_SOURCE_DIR) / "README.md");
    for (const std::string& line : lines(r.out)) {
        // Takes the lines that begin with an option's long name. One that begins with a short
        // form, like that of -j, is passed over.
        if (line.rfind("  --", 0) != 0) continue;
        // For "  --timeout SECONDS" the first delimiter after index 2 is the space at 11, so 11 -
        // 2 = 9 characters are taken: "--timeout". On a line with no delimiter the length becomes
        // huge and substr stops at the end of the line.
        const std::string option = line.substr(2, line.find_first_of(" [=", 2) - 2);
        EXPECT_TRUE(contains(readme, option)) << option;
    }
    const ProcessResult version = runProgram(programPath("KvPeer"), {"--version"}, dir.path());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("KvPeer ", 0), 0u) << version.out;
    EXPECT_EQ(lines(version.out).size(), 1u) << version.out;
    // Each failure code as the shell sees it, beside the name KvPeer's message gives its stage.
    for (const FailureStage& stage : kFailureStages) {
        EXPECT_TRUE(contains(
            r.out, " " + std::to_string(failureExit(stage.stage)) + " " + stage.name + "\n"))
            << stage.name;
    }
}

// --timeout ends the run as Ctrl-C does, records what was not reported as timed out, and
// exits with 124; no task of the run is left. (KvPeer's output goes to files: with a pipe, Wine
// was seen to end the tasks together with KvPeer, which would hide a task left running.)
TEST(KvPeerTimeout, EndsTheRunAndRecordsWhatWasNotReported) {
    TempDir dir;
    fs::create_directory(dir / "out");
    // Two of the tasks would sleep for 600000 ms, ten minutes, so the three-second limit is what
    // ends the run. The task without an Id must be ended too, although no report could name it.
    writeFile(dir / "KvProfile.xml",
              kvhTaskProfile({{"quick", "--exit=0", "Ends at once"},
                              {"long", "--pid=long.pid --sleep=600000", "Runs for ten minutes"},
                              {"", "--sleep=600000", "Has no id"}}));
    const std::string instance = uniqueInstanceName("timeout");
    const ProcessResult r =
        runProgram(programPath("KvPeer"),
                   {"--instance", instance, "--timeout", "3", "--json", "r.json", "--junit",
                    "j.xml", "--trace", "t.json", "--html", "r.html", "KvProfile.xml"},
                   dir.path());
    EXPECT_EQ(r.exitCode, 124) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "KvPeer: the run timed out after 3.0 s")) << r.err;
    // Cuts off everything before the summary, so that the first and last of the remaining lines
    // are the summary and its last failed task.
    const std::vector<std::string> summary = lines(r.out.substr(r.out.find("Summary: ")));
    ASSERT_FALSE(summary.empty()) << r.out;
    EXPECT_TRUE(contains(summary[0], "; timed out, ")) << summary[0];
    EXPECT_TRUE(contains(summary[0], "(and 1 task without an Id, never reported)")) << summary[0];
    EXPECT_TRUE(contains(summary.back(), " long   timed out  Runs for ten minutes  (output: " +
                                             (fs::path("out") / "long.txt").string() + ")"))
        << r.out;
    EXPECT_FALSE(anySegmentExists(instance));
    // The task wrote its process id itself, so the test can follow that one process after KvPeer
    // has gone.
    const long taskPid = std::stol(readFile(dir / "long.pid"));
    // The process may take a moment to disappear after KvPeer has ended, so the check is repeated
    // for a while.
    EXPECT_TRUE(waitFor([&] { return processGone(taskPid); })) << "task " << taskPid;
    expectRecordsOfACutOffRun(dir, "timed out", "timeout", 1);
}

}  // namespace
}  // namespace kv::test
