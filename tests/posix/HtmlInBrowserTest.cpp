// KvPeer's HTML report in a real browser: headless Chromium renders the page of a small run (one
// task passed, one failed, one slow), and its rendered DOM, its screenshot and its console are
// checked; the run's trace file beside it is parsed. Chromium comes from Debian's `chromium`
// (scripts/install-browser.sh); where it is missing every test here skips and says so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/FindProgram.h"
#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "tools/kvpeer/reports/HtmlReport.h"

namespace kv::test {
namespace {

fs::path chromium() {
    const fs::path found = platform::findProgram("chromium");
    boost::system::error_code ec;
    return fs::is_regular_file(found, ec) && ::access(found.c_str(), X_OK) == 0 ? found
                                                                                : fs::path();
}

// One KvPeer run for every test of the suite: a browser start is slow enough already.
class HtmlInBrowser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        browser = new fs::path(chromium());
        if (browser->empty()) return;
        dir = new TempDir;
        fs::create_directory(*dir / "out");
        writeFile(*dir / "KvProfile.xml",
                  kvhTaskProfile(
                      {{"quick", "--out=fine --exit=0", "Passes at once"},
                       {"broken", "--lines=3 --out=<b>not&bold</b> --exit=3", "Fails with output"},
                       {"slow", "--waitfile=gate --exit=0", "Ends last"}}));
        StartedProgram peer(programPath("KvPeer"),
                            {"--instance", uniqueInstanceName("browser"), "--html", "run.html",
                             "--trace", "run.trace", "KvProfile.xml"},
                            dir->path());
        // The slow task ends only once the other two have been reported, so that it is the
        // longest whatever the machine's load.
        EXPECT_TRUE(waitFor([&] {
            const std::string out = peer.outputSoFar();
            return contains(out, " quick ") && contains(out, " broken ");
        })) << peer.outputSoFar();
        writeFile(*dir / "gate", "");
        run = new ProcessResult(peer.finish());
    }
    static void TearDownTestSuite() {
        delete run;
        delete dir;
        delete browser;
    }

    void SetUp() override {
        if (browser->empty()) {
            GTEST_SKIP() << "Chromium is not installed (scripts/install-browser.sh installs "
                            "Debian's chromium): the HTML report is not rendered";
        }
        ASSERT_EQ(run->exitCode, 1) << run->out << run->err;
    }

    // Headless Chromium on the page (`fragment` after its address), with `args` of its own; a
    // profile folder of its own each time, so that parallel suites never share one.
    ProcessResult render(const std::vector<std::string>& args, const std::string& fragment = "") {
        TempDir profile;
        std::vector<std::string> all = {"--headless", "--disable-gpu", "--hide-scrollbars",
                                        "--user-data-dir=" + profile.path().string()};
        // Its sandbox refuses to run as root.
        if (::geteuid() == 0) all.push_back("--no-sandbox");
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("file://" + (dir->path() / "run.html").string() + fragment);
        return runProgram(*browser, all, profile.path(), std::chrono::minutes(3));
    }

    static fs::path* browser;
    static TempDir* dir;
    static ProcessResult* run;
};

fs::path* HtmlInBrowser::browser = nullptr;
TempDir* HtmlInBrowser::dir = nullptr;
ProcessResult* HtmlInBrowser::run = nullptr;

TEST_F(HtmlInBrowser, RenderedPageShowsEveryTaskAndTheFailedTasksOutput) {
    const ProcessResult r = render({"--dump-dom"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string& dom = r.out;
    // The page's script ran to its end.
    EXPECT_TRUE(contains(dom, "data-script=\"ok\"")) << dom;
    const std::map<std::string, std::string> expected = {
        {"quick", "passed"}, {"broken", "failed"}, {"slow", "passed"}};
    EXPECT_EQ(htmlTaskOutcomes(dom), expected) << dom;
    // The failed task's output, as text rather than markup; the passed task's is not shown.
    EXPECT_TRUE(contains(dom, "<pre>line 1\nline 2\nline 3\n&lt;b&gt;not&amp;bold&lt;/b&gt;</pre>"))
        << dom;
    EXPECT_FALSE(contains(dom, "<b>not"));
    EXPECT_FALSE(contains(dom, ">fine<"));
    EXPECT_TRUE(contains(dom, "KvProfile.xml: 1 of 3 tasks failed")) << dom;
    // A bar per task, its id and outcome on hover.
    for (const char* title :
         {"title=\"quick: passed (exit 0), ", "title=\"broken: failed (exit 3), ",
          "title=\"slow: passed (exit 0), "}) {
        EXPECT_TRUE(contains(dom, title)) << title;
    }
}

TEST_F(HtmlInBrowser, TableSortsByDurationAndOutcome) {
    struct Case {
        std::string fragment;
        std::string first;  // the id of the first row
    };
    for (const Case& c :
         {Case{"#sort=d-desc", "slow"}, Case{"#sort=o", "broken"}, Case{"#sort=p", "quick"}}) {
        SCOPED_TRACE(c.fragment);
        const ProcessResult r = render({"--dump-dom"}, c.fragment);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::size_t body = r.out.find("<tbody>");
        ASSERT_NE(body, std::string::npos) << r.out;
        EXPECT_EQ(htmlTaskOutcomes(r.out.substr(body)).size(), 3u);
        const std::size_t row = r.out.find("<tr id=\"t-", body);
        const std::size_t id = r.out.find("</td><td>", row) + 9;
        EXPECT_EQ(r.out.substr(id, r.out.find("</td>", id) - id), c.first);
        EXPECT_TRUE(contains(r.out, "data-sorted=\"" + c.fragment.substr(6) + "\"")) << r.out;
    }
}

TEST_F(HtmlInBrowser, ScreenshotIsTakenAndTheConsoleStaysQuiet) {
    const fs::path shot = dir->path() / "run.png";
    fs::remove(shot);
    // The console's messages go to standard error, as ":CONSOLE" lines: a script error, or a
    // resource the page's policy refused, would show there.
    const ProcessResult r = render({"--screenshot=" + shot.string(), "--window-size=1200,900",
                                    "--enable-logging=stderr", "--v=0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(shot)) << r.err;
    const std::string png = readFile(shot);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(png.size(), 10000u) << "a page, not a blank";
    for (const std::string& line : lines(r.err)) EXPECT_FALSE(contains(line, ":CONSOLE")) << line;
}

TEST_F(HtmlInBrowser, TraceBesideItHoldsEveryTask) {
    const boost::json::object trace =
        boost::json::parse(readFile(dir->path() / "run.trace")).as_object();
    std::map<std::string, boost::json::object> tasks;
    for (const boost::json::value& value : trace.at("traceEvents").as_array()) {
        const boost::json::object& event = value.as_object();
        if (event.at("ph").as_string() == "X" && event.at("cat").as_string() != "run") {
            tasks[std::string(event.at("name").as_string())] = event;
        }
    }
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks.at("broken").at("args").at("exitCode").as_int64(), 3);
    EXPECT_EQ(tasks.at("broken").at("args").at("caption").as_string(), "Fails with output");
    EXPECT_GT(tasks.at("slow").at("dur").as_int64(), tasks.at("broken").at("dur").as_int64());
    EXPECT_GT(tasks.at("slow").at("dur").as_int64(), tasks.at("quick").at("dur").as_int64());
}

// The page of 10,000 tasks, 1,000 of them failed, with a script of the test's own after the
// page's: it reads what the first screen holds, then works the table's filter and search as a
// person would and writes what each left shown into the page, which the dumped DOM gives back.
TEST(HtmlAtScale, FirstScreenHoldsTheVerdictAndTwentyFailuresAndTheControlsNarrowTheTable) {
    const fs::path browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "Chromium is not installed (scripts/install-browser.sh)";
    kvpeer::RunView view;
    view.suiteName = "large.xml";
    view.exitCode = 235;
    for (int i = 0; i < 10000; ++i) {
        kvpeer::TaskView task;
        task.position = static_cast<std::size_t>(i) + 1;
        task.id = "task-" + std::to_string(i);
        task.end.kind = kvpeer::TaskEndKind::exited;
        task.end.exitStatus = i % 10 == 0 ? 1 : 0;
        task.endSeconds = i * 0.01;
        view.tasks.push_back(task);
    }
    std::string page = kvpeer::htmlText(view);
    const std::string check = R"(<script>
(function () {
  var h = window.innerHeight, out = [];
  function onScreen(e) { return e.getBoundingClientRect().bottom <= h ? "yes" : "no"; }
  function shown() {
    return Array.prototype.filter.call(document.getElementById("task-table").tBodies[0].rows,
                                       function (r) { return !r.hidden; }).length;
  }
  var listed = document.querySelectorAll("#failed-first li");
  out.push("listed=" + listed.length, "verdict=" + onScreen(document.querySelector("header")),
           "counts=" + onScreen(document.querySelector("dl.counts")),
           "twentieth=" + onScreen(listed[listed.length - 1]),
           "rest=" + (document.querySelector("details.more").open ? "open" : "closed"));
  var filter = document.getElementById("filter"), search = document.getElementById("search");
  filter.value = "o-failed";
  filter.dispatchEvent(new Event("change"));
  out.push("failed=" + shown());
  search.value = "TASK-99";
  search.dispatchEvent(new Event("input"));
  out.push("failed+search=" + shown());
  filter.value = "";
  filter.dispatchEvent(new Event("change"));
  out.push("search=" + shown());
  var p = document.createElement("p");
  p.id = "check";
  p.textContent = out.join(" ");
  document.body.appendChild(p);
})();
</script>
)";
    page.insert(page.rfind("</body>"), check);
    TempDir dir;
    writeFile(dir / "large.html", page);
    TempDir profile;
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--hide-scrollbars",
                                     "--window-size=1200,900",
                                     "--user-data-dir=" + profile.path().string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("--dump-dom");
    args.push_back("file://" + (dir.path() / "large.html").string());
    const ProcessResult r = runProgram(browser, args, profile.path(), std::chrono::minutes(3));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "data-script=\"ok\"")) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(r.out, "large.xml: 1000 of 10000 tasks failed"));
    // 111 ids hold "task-99", 11 of them failed.
    EXPECT_TRUE(contains(r.out,
                         "<p id=\"check\">listed=20 verdict=yes counts=yes twentieth=yes "
                         "rest=closed failed=1000 failed+search=11 search=111</p>"))
        << r.out.substr(r.out.find("<p id=\"check\""), 300);
}

}  // namespace
}  // namespace kv::test
