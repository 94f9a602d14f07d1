/*
 * Renders an ended run as a single HTML page that needs no other file, and puts it in place
 * through an AsideFile. htmlText() goes over the tasks twice: first for the timeline and the table
 * rows, then for the list of tasks that did not pass and the ends of their output. The order
 * matters, because the room for output is what the page limit leaves once the first parts have
 * been measured. A task's place in the view, counted from 1, ties the parts together: bars and
 * list entries link to "t-N" or "out-N". The outcome classes and data attributes written here are
 * what the inline style and script work on, so these must change together.
 */
#include "tools/kvpeer/reports/HtmlReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/PathText.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/system/FileTail.h"

namespace kv::kvpeer {

namespace {

// Names the report in AsideFile's messages, as in "cannot write the HTML report: ...".
constexpr const char* kWhat = "HTML report";
// Ids and captions longer than this are cut in the page: ten thousand tasks must not make it
// unbounded through their texts.
constexpr std::size_t kTextBytes = 512;

// Safe as for XML, then with the markup characters as entities: fit for text and for an
// attribute value in quotes.
std::string html(std::string_view text) { return markupEscaped(xmlSafe(text), Markup::html); }

// An id or caption for the page, cut to kTextBytes (a sequence cut in two becomes U+FFFD).
std::string shortHtml(const std::string& text) {
    // The cut is made before escaping, so that it never falls inside an entity. The limit is thus
    // on the bytes of the original text; the escaped text can be longer.
    if (text.size() <= kTextBytes) return html(text);
    return html(text.substr(0, kTextBytes)) + "&hellip;";
}

// The class of an outcome: its colour in the timeline, the table and the legend.
const char* outcomeClass(Outcome outcome) {
    // These names are also spelled out in kStyle, where each sets the colour, and the filter's
    // options carry them for the script to compare with the rows' classes. A new outcome needs a
    // case here, a rule there and an entry in kOutcomes.
    switch (outcome) {
        case Outcome::passed:
            return "o-passed";
        case Outcome::failed:
            return "o-failed";
        case Outcome::timedOut:
            return "o-timedout";
        case Outcome::interrupted:
            return "o-interrupted";
        case Outcome::notReported:
            return "o-notreported";
    }
    return "o-notreported";
}

// How many of the tasks that did not pass the list at the top shows; the rest wait behind one
// control, so that the verdict, the counts and the first of them fit the first screen.
constexpr std::size_t kListedFirst = 20;

// The table sorts the worst first.
int outcomeRank(Outcome outcome) {
    // The rank goes into each row's data-o. The first click on the Outcome heading sorts upwards,
    // which puts failed (0) at the top and passed (4) at the bottom.
    switch (outcome) {
        case Outcome::failed:
            return 0;
        case Outcome::timedOut:
            return 1;
        case Outcome::interrupted:
            return 2;
        case Outcome::notReported:
            return 3;
        case Outcome::passed:
            return 4;
    }
    return 3;
}

// Decides both whether a task gets an output section and whether its list entry links to that
// section or to its table row. One test for both keeps the links from pointing at a section that
// was never written.
bool showsOutput(Outcome outcome) {
    return outcome == Outcome::failed || outcome == Outcome::timedOut ||
           outcome == Outcome::interrupted;
}

std::string endHtml(const TaskView& task) { return html(endText(task.end)); }

// Held at 0 or more, because the result becomes a bar's width and a sort key: an end before the
// start would give a negative width.
double duration(const TaskView& task) { return std::max(0.0, task.endSeconds - task.startSeconds); }

// The tasks without an Id that failed by the runner's count: "3" or "at least 235".
std::string withoutIdFailedText(const RunView& view) {
    return (view.withoutIdFailedAtLeast ? "at least " : "") + std::to_string(view.withoutIdFailed);
}

// Every task that did not pass counts, as in KvPeer's summary and its exit code: "3 of 10 tasks
// failed", with the tasks without an Id that failed beside them.
std::string failedText(const RunView& view) {
    const std::size_t total = view.tasks.size();
    const std::size_t notPassed = total - countOf(view, Outcome::passed);
    std::string text = std::to_string(notPassed) + " of " + plural(total, "task") + " failed";
    if (view.withoutIdFailed != 0) {
        text += ", and " + withoutIdFailedText(view) + " without an Id";
    }
    return text;
}

// An ending other than `finished` is told first, so that a run cut short never reads as passed:
// with all ten tasks passed before the limit it says "timed out, 0 of 10 tasks failed". A runner
// failure gives no counts. For a finished run, failed tasks in the view come before failures known
// only by the runner's count. The text is not escaped yet; the caller does that.
std::string verdict(const RunView& view) {
    const std::size_t total = view.tasks.size();
    switch (view.ending) {
        case RunEnding::runnerFailure:
            return "the runner failed";
        case RunEnding::timedOut:
            return "timed out, " + failedText(view);
        case RunEnding::interrupted:
            return "interrupted, " + failedText(view);
        case RunEnding::stoppedOnFailure:
            return "stopped on failure, " + failedText(view);
        case RunEnding::finished:
            break;
    }
    if (countOf(view, Outcome::passed) != total) return failedText(view);
    if (view.withoutIdFailed != 0) {
        return withoutIdFailedText(view) + " of " + plural(view.withoutId, "task") +
               " without an Id failed";
    }
    return total == 0 ? "no task was reported" : "all " + plural(total, "task") + " passed";
}

// The passed colour needs all three: a finished run, exit code 0 and every task passed. The exit
// code is tested by itself so that a run whose listed tasks all passed, yet which did not end with
// 0, is still marked as failed. A runner failure and a stop on failure both fall through to
// "o-failed".
const char* verdictClass(const RunView& view) {
    if (view.ending == RunEnding::finished && view.exitCode == 0 &&
        countOf(view, Outcome::passed) == view.tasks.size()) {
        return "o-passed";
    }
    return view.ending == RunEnding::timedOut      ? "o-timedout"
           : view.ending == RunEnding::interrupted ? "o-interrupted"
                                                   : "o-failed";
}

// The order in which the counts, the legend and the filter list the outcomes; one missing here
// would be missing from all three.
constexpr Outcome kOutcomes[] = {Outcome::passed, Outcome::failed, Outcome::timedOut,
                                 Outcome::interrupted, Outcome::notReported};

const char* kStyle = R"(
:root{color-scheme:light;font-family:system-ui,"DejaVu Sans",sans-serif;font-size:14px;color:#1d1d1f;background:#fff}
body{margin:0 auto;max-width:1200px;padding:0 16px 32px}
h1{font-size:20px;margin:0}h2{font-size:16px;margin:24px 0 8px}
header{margin:16px 0 0;padding:12px 16px;border-left:8px solid;background:#f6f6f8}
header p{margin:4px 0 0;color:#444}
.o-passed{--c:#2e7d32}.o-failed{--c:#c62828}.o-timedout{--c:#ef6c00}.o-interrupted{--c:#6a1b9a}.o-notreported{--c:#757575}
header{border-color:var(--c)}
dl.counts{display:flex;flex-wrap:wrap;gap:8px 24px;margin:12px 0}
dl.counts div{min-width:90px}dl.counts dt{color:#555;font-size:12px}dl.counts dd{margin:0;font-size:20px;font-weight:600}
.key{display:inline-block;width:10px;height:10px;border-radius:2px;background:var(--c);margin-right:4px}
.legend>span{margin-right:16px;white-space:nowrap}
.note{color:#555;font-size:12px;margin:4px 0}
.axis{position:relative;height:16px;font-size:11px;color:#555;border-bottom:1px solid #ccc}
.axis span{position:absolute;white-space:nowrap;transform:translateX(-50%)}.axis span:first-child{transform:none}.axis span:last-child{transform:translateX(-100%)}
.scroll{max-height:480px;overflow-y:auto;border:1px solid #e0e0e0;border-top:0}
.lanes{position:relative;background:repeating-linear-gradient(90deg,transparent 0 calc(25% - 1px),#eee calc(25% - 1px) 25%)}
.bar{position:absolute;display:block;min-width:2px;box-sizing:border-box;background:var(--c);border-radius:2px;opacity:.85;overflow:hidden;white-space:nowrap;color:#fff;font-size:11px;line-height:16px;padding-left:4px;text-decoration:none}
.bar:hover{opacity:1;outline:2px solid #000}
ul.failed{margin:8px 0;padding-left:20px}
details.more{margin:0 0 8px}details.more>summary{cursor:pointer;color:#1a4f9c}
p.controls{display:flex;flex-wrap:wrap;gap:8px 16px;align-items:center}
p.controls input{width:16em}
article{content-visibility:auto;contain-intrinsic-size:auto 240px;margin:12px 0;border:1px solid #e0e0e0;border-left:4px solid var(--c)}
article h3{font-size:14px;margin:0;padding:6px 10px;background:#f6f6f8}
article p{margin:4px 10px;font-size:12px;color:#555}
pre{margin:0;padding:8px 10px;max-height:420px;overflow:auto;background:#fafafa;font:12px/1.4 "DejaVu Sans Mono",monospace;white-space:pre-wrap;word-break:break-all}
table{border-collapse:collapse;width:100%}
#tasks{content-visibility:auto;contain-intrinsic-size:auto 2400px}
th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #eee;vertical-align:top}
th button{font:inherit;font-weight:600;background:none;border:0;padding:0;cursor:pointer}
th button::after{content:" \2195";color:#999}
td.num{text-align:right;font-variant-numeric:tabular-nums}
td .key{vertical-align:-1px}
tr.o-failed td,tr.o-timedout td{background:#fff5f5}
)";

// Sorts the table by the button's column (a second click turns the order round) and on load by
// "#sort=KEY" or "#sort=KEY-desc" in the address, so that a sorted view can be linked to. Marks
// the body data-script="ok" once it has run without an error.
const char* kScript = R"(
(function () {
  var table = document.getElementById("task-table");
  var body = table.tBodies[0];
  var keys = {
    p: function (r) { return +r.getAttribute("data-p"); },
    i: function (r) { return r.cells[1].textContent; },
    o: function (r) { return +r.getAttribute("data-o"); },
    d: function (r) { return +r.getAttribute("data-d"); }
  };
  function sortBy(key, descending) {
    var get = keys[key];
    if (!get) return;
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = get(a), y = get(b);
      var c = x < y ? -1 : x > y ? 1 : 0;
      if (descending) c = -c;
      return c || keys.p(a) - keys.p(b);
    });
    var all = document.createDocumentFragment();
    rows.forEach(function (r) { all.appendChild(r); });
    body.appendChild(all);
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) {
      var b = th.querySelector("button");
      if (!b) return;
      if (b.getAttribute("data-key") === key) {
        th.setAttribute("aria-sort", descending ? "descending" : "ascending");
      } else {
        th.removeAttribute("aria-sort");
      }
    });
    table.setAttribute("data-sorted", key + (descending ? "-desc" : ""));
  }
  function fromAddress() {
    var m = /^#sort=([a-z])(-desc)?$/.exec(location.hash);
    if (m) sortBy(m[1], !!m[2]);
  }
  Array.prototype.forEach.call(table.querySelectorAll("th button"), function (b) {
    b.addEventListener("click", function () {
      var key = b.getAttribute("data-key");
      var now = table.getAttribute("data-sorted") || "";
      // Durations and outcomes are wanted longest and worst first.
      var descending = now === key ? true : now === key + "-desc" ? false : key === "d";
      location.hash = "sort=" + key + (descending ? "-desc" : "");
    });
  });
  window.addEventListener("hashchange", fromAddress);
  fromAddress();
  // Shows only the rows of the chosen outcome whose id holds the searched text (any case).
  var filter = document.getElementById("filter");
  var search = document.getElementById("search");
  var shown = document.getElementById("shown");
  function narrow() {
    var outcome = filter.value, text = search.value.toLowerCase(), count = 0;
    Array.prototype.forEach.call(body.rows, function (r) {
      var show = (!outcome || r.classList.contains(outcome)) &&
                 (!text || r.cells[1].textContent.toLowerCase().indexOf(text) >= 0);
      r.hidden = !show;
      if (show) ++count;
    });
    shown.textContent = outcome || text ? count + " of " + body.rows.length + " shown" : "";
    table.setAttribute("data-shown", count);
  }
  filter.addEventListener("change", narrow);
  search.addEventListener("input", narrow);
  if (filter.value || search.value) narrow();
  document.body.setAttribute("data-script", "ok");
})();
)";

// The room left for task output in one page, shared by all its output sections and counted in
// escaped bytes. outputArticle() draws on it in the order of the tasks.
struct OutputBudget {
    std::uintmax_t left;
    std::size_t leftOut = 0;  // tasks whose output did not fit
};

// The section of one task that failed or was cut off: its heading and the end of its output.
std::string outputArticle(const OutputFolder* folder, const TaskView& task, std::size_t row,
                          const HtmlLimits& limits, OutputBudget& budget) {
    // Every way out below closes the article, so the page stays well formed whether the output is
    // shown, discarded, unreadable, empty or left out. The id uses the same row number as the link
    // in the list.
    std::string text = "<article id=\"out-" + std::to_string(row) + "\" class=\"" +
                       outcomeClass(outcomeOf(task.end)) + "\"><h3>" + shortHtml(task.id) +
                       " &mdash; " + endHtml(task);
    if (!task.caption.empty()) text += " &mdash; " + shortHtml(task.caption);
    text += "</h3>";
    const std::string file = html(platform::pathText(task.outputFile));
    if (task.outputFile.empty()) {
        return text +
               "<p>Output discarded (the profile sets no StdoutFilenameSuffix).</p></article>\n";
    }
    // At most outputBytesPerTask bytes are read, from the end of the file, so one huge output
    // costs no more than that.
    OutputTail read = readOutputTail(folder, task.outputFile, limits.outputBytesPerTask);
    std::optional<FileTail>& tail = read.tail;
    if (!tail) {
        return text + "<p>" + file + " cannot be read (" + html(read.whyNot) + ").</p></article>\n";
    }
    if (tail->text.empty()) return text + "<p>" + file + " is empty.</p></article>\n";
    if (tail->skipped != 0) {
        // Start at a line: a line cut at its front reads as something else.
        const std::size_t lineEnd = tail->text.find('\n');
        // The text is kept as it is when it has no line end, or has its first one as the last
        // byte, because the cut would leave nothing. With 100 bytes skipped, "ef\nnext\n" becomes
        // "next\n" and 103 skipped.
        if (lineEnd != std::string::npos && lineEnd + 1 < tail->text.size()) {
            // Added before the erase, so that the two byte counts in the note below still add up
            // to the same total.
            tail->skipped += lineEnd + 1;
            tail->text.erase(0, lineEnd + 1);
        }
    }
    const std::string shown = html(tail->text);
    // The escaped size is what counts, as a "<" takes four bytes in the page. An output that does
    // not fit is left out whole and costs nothing, so a shorter one after it can still be shown.
    if (shown.size() > budget.left) {
        ++budget.leftOut;
        return text + "<p>Output of " + file + " left out: the page is kept within " +
               std::to_string(limits.pageBytes / (1024 * 1024)) + " MiB.</p></article>\n";
    }
    budget.left -= shown.size();
    text += "<p>" + file;
    if (tail->skipped != 0) {
        // These are bytes of the file, not of the escaped text that was charged to the budget.
        text += ": its last " + std::to_string(tail->text.size()) + " bytes; the first " +
                std::to_string(tail->skipped) + " are left out";
    }
    return text + "</p><pre>" + shown + "</pre></article>\n";
}

// The table's filter by outcome and search by id, which the page's script works.
std::string tableControls() {
    // The ids "filter", "search" and "shown" are the ones the script looks up. The empty value of
    // the first option means no filter by outcome.
    std::string text =
        "<p class=\"controls\"><label>Outcome <select id=\"filter\"><option value=\"\">every "
        "outcome</option>";
    for (const Outcome outcome : kOutcomes) {
        text += "<option value=\"" + std::string(outcomeClass(outcome)) + "\">" +
                outcomeName(outcome) + "</option>";
    }
    return text +
           "</select></label><label>Id <input id=\"search\" type=\"search\" "
           "placeholder=\"part of an id\"></label><span id=\"shown\" class=\"note\"></span></p>\n";
}

}  // namespace

// The parts are built as separate strings and joined at the end, since they are not built in the
// order of the page. Everything comes from `view` except the output, which is read from the output
// folder on the way.
std::string htmlText(const RunView& view, const HtmlLimits& limits) {
    const Lanes lanes = lanesOf(view.tasks);
    double span = view.elapsed;
    // The time that the full width stands for. A report taken after `elapsed` stretches it, so
    // that no bar runs past the right edge; the 1 keeps percent() from dividing by zero when
    // nothing took any time.
    for (const TaskView& task : view.tasks) span = std::max(span, task.endSeconds);
    if (span <= 0) span = 1;
    // With a span of 20 s, a task from 5 s to 15 s starts at 25% and is 50% wide.
    const auto percent = [&](double seconds) {
        return secondsText(100.0 * seconds / span, 3) + "%";
    };

    // The timeline: one bar per task, on its lane; thinner lanes for many tasks, scrolled.
    const std::size_t laneHeight = lanes.count <= 30 ? 18 : lanes.count <= 300 ? 6 : 2;
    std::string timeline = "<div class=\"axis\">";
    // Five marks at the quarters: a span of 20 s gives 0, 5, 10, 15 and 20 s.
    for (int quarter = 0; quarter <= 4; ++quarter) {
        timeline += "<span style=\"left:" + std::to_string(quarter * 25) + "%\">" +
                    secondsText(span * quarter / 4, 1) + " s</span>";
    }
    // At least one lane's height is kept, so that a run without tasks still shows an empty strip
    // of 18px. Forty lanes at 6px give 240px.
    timeline += "</div><div class=\"scroll\"><div class=\"lanes\" style=\"height:" +
                std::to_string(std::max<std::size_t>(lanes.count, 1) * laneHeight) + "px\">\n";
    std::string rows;
    for (std::size_t i = 0; i < view.tasks.size(); ++i) {
        const TaskView& task = view.tasks[i];
        // Counted over the view and not taken from task.position, which is 0 for a task without a
        // number and so could not name a row by itself. The second pass below must count in the
        // same way for the links to meet.
        const std::string row = std::to_string(i + 1);
        const Outcome outcome = outcomeOf(task.end);
        const std::string seconds = secondsText(duration(task), 3);
        const std::string cls = outcomeClass(outcome);
        // lanes.of is indexed like view.tasks. A bar is 2px lower than its lane, which leaves a
        // gap between lanes (16 of 18, 4 of 6); lanes of 2px have none to spare. Only the 18px
        // lanes carry the id on the bar, and the title gives it at any height.
        timeline += "<a class=\"bar " + cls + "\" href=\"#t-" + row +
                    "\" style=\"left:" + percent(task.startSeconds) +
                    ";width:" + percent(duration(task)) +
                    ";top:" + std::to_string(lanes.of[i] * laneHeight) +
                    "px;height:" + std::to_string(laneHeight > 2 ? laneHeight - 2 : laneHeight) +
                    "px\" title=\"" + shortHtml(task.id) + ": " + outcomeName(outcome) + " (" +
                    endHtml(task) + "), " + seconds + " s\">" +
                    // Few lanes leave room for the id on the bar itself.
                    (laneHeight > 6 ? shortHtml(task.id) : "") + "</a>\n";
        // The script sorts by data-p, data-o and data-d as numbers and reads the id from the
        // second cell, which the search does too, so that cell must stay second. A position of 0
        // shows as a dash, while data-p still holds the row number and breaks ties in the sort.
        rows += "<tr id=\"t-" + row + "\" class=\"" + cls + "\" data-p=\"" + row + "\" data-o=\"" +
                std::to_string(outcomeRank(outcome)) + "\" data-d=\"" + seconds +
                "\"><td class=\"num\">" +
                (task.position != 0 ? std::to_string(task.position) : "&ndash;") + "</td><td>" +
                shortHtml(task.id) + "</td><td><span class=\"key\"></span>" + outcomeName(outcome) +
                "</td><td>" + endHtml(task) + "</td><td class=\"num\">" + seconds + " s</td><td>" +
                shortHtml(task.caption) + "</td></tr>\n";
    }
    timeline += "</div></div>\n";

    // The summary: the verdict, the counts, what went wrong.
    std::string summary = "<header class=\"" + std::string(verdictClass(view)) + "\"><h1>" +
                          html(view.suiteName) + ": " + html(verdict(view)) + "</h1><p>" +
                          endingName(view.ending) + " after " + secondsText(view.elapsed, 1) +
                          " s; KvPeer's exit code " + std::to_string(view.exitCode) + "</p>";
    if (view.message) summary += "<p>" + html(*view.message) + "</p>";
    summary += "</header>\n<dl class=\"counts\"><div><dt>tasks</dt><dd>" +
               std::to_string(view.tasks.size()) + "</dd></div>";
    for (const Outcome outcome : kOutcomes) {
        const std::size_t count = countOf(view, outcome);
        // Passed and failed are shown even at 0; the rarer outcomes appear only when there are
        // some.
        if (count == 0 && outcome != Outcome::passed && outcome != Outcome::failed) continue;
        summary += "<div class=\"" + std::string(outcomeClass(outcome)) +
                   "\"><dt><span class=\"key\"></span>" + outcomeName(outcome) + "</dt><dd>" +
                   std::to_string(count) + "</dd></div>";
    }
    // These failures stand in a box of their own because such tasks are not in view.tasks, and so
    // not in the total or in the counts by outcome.
    if (view.withoutIdFailed != 0) {
        summary +=
            "<div class=\"o-failed\"><dt><span class=\"key\"></span>failed without an "
            "Id</dt><dd>" +
            withoutIdFailedText(view) + "</dd></div>";
    }
    summary += "<div><dt>elapsed</dt><dd>" + secondsText(view.elapsed, 1) + " s</dd></div></dl>\n";
    if (view.withoutId != 0) {
        summary += "<p class=\"note\">" + plural(view.withoutId, "task") +
                   " without an Id, never reported, not shown.</p>\n";
    }

    // What a red build's reader wants first: which tasks failed, then what they printed.
    OutputBudget budget{limits.pageBytes};
    // Measured now, when the summary, timeline and rows are complete, with a flat 4096 bytes
    // added. The output sections that follow get only what this leaves.
    const std::uintmax_t fixedPart = summary.size() + timeline.size() + rows.size() +
                                     std::char_traits<char>::length(kStyle) +
                                     std::char_traits<char>::length(kScript) + 4096;
    // The subtraction is unsigned, so a fixed part at or above the limit must give 0 here. With a
    // page limit of 10 MiB and 3 MiB of fixed parts, 7 MiB are left for output; with 0 left, each
    // output that is not empty is replaced by a note.
    budget.left = budget.left > fixedPart ? budget.left - fixedPart : 0;
    std::string failedList;
    std::string moreList;
    std::size_t listed = 0;
    std::string articles;
    // The second pass runs in the order of the view, so when room is short the earlier tasks have
    // the first claim on it.
    for (std::size_t i = 0; i < view.tasks.size(); ++i) {
        const TaskView& task = view.tasks[i];
        const Outcome outcome = outcomeOf(task.end);
        if (outcome == Outcome::passed) continue;
        // Taken before the entry is written, since `listed` counts only the tasks that did not
        // pass: the first 20 of those go to the open list, the 21st and later ones to the folded
        // one.
        const std::string row = std::to_string(i + 1);
        // A task never reported has no output to show: its row says what is known.
        (listed++ < kListedFirst ? failedList : moreList) +=
            "<li class=\"" + std::string(outcomeClass(outcome)) +
            "\"><span class=\"key\"></span><a href=\"#" + (showsOutput(outcome) ? "out-" : "t-") +
            row + "\">" + shortHtml(task.id) + "</a> " + endHtml(task) + "</li>\n";
        if (showsOutput(outcome))
            articles += outputArticle(view.outputFolder.get(), task, i + 1, limits, budget);
    }

    // The marker stands early in the head, before the title and the style, because a later run
    // sees only the first kReportHeadBytes of the file when it decides whether it may replace it.
    // The content policy lets the page load nothing and use only inline style and script, so an
    // image, a font or a script from elsewhere would not work here.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" +
        std::string(kHtmlMarker) +
        "\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        html(view.suiteName) + ": " + html(verdict(view)) + "</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n" + summary;
    if (!failedList.empty()) {
        page += "<ul class=\"failed\" id=\"failed-first\">\n" + failedList + "</ul>\n";
    }
    // A filled second list means more than 20 entries, so the subtraction cannot wrap: 25 tasks
    // that did not pass give "5 more".
    if (!moreList.empty()) {
        page += "<details class=\"more\"><summary>" + std::to_string(listed - kListedFirst) +
                " more that did not pass</summary>\n<ul class=\"failed\">\n" + moreList +
                "</ul></details>\n";
    }
    page += "<section id=\"timeline\"><h2>Timeline</h2>\n<p class=\"legend\">";
    // The legend names every outcome, even those the counts above leave out at 0.
    for (const Outcome outcome : kOutcomes) {
        page += "<span class=\"" + std::string(outcomeClass(outcome)) +
                "\"><span class=\"key\"></span>" + outcomeName(outcome) + "</span>";
    }
    // What a bar's left edge means depends on how many starts were seen, so the note under the
    // heading is chosen by that. Without it, a bar from the runner's start could be read as the
    // task's own duration.
    const StartsKnown starts = startsKnown(view);
    page += "</p>\n<p class=\"note\">" +
            std::string(starts == StartsKnown::all
                            ? "Every bar runs from when the task's launcher started it (or "
                              "gave it its job slot) to when its report was taken (up to about "
                              "100 ms after it ended)."
                        : starts == StartsKnown::some
                            ? "Bars of tasks with a launcher run from when it started them, "
                              "the others from the runner's start; each to when its report was "
                              "taken (up to about 100 ms after it ended)."
                            : "Starts are not seen: every bar runs from the runner's start to "
                              "when the task's report was taken (up to about 100 ms after it "
                              "ended).") +
            " One row per task running at the same time; hover over a bar for its id and "
            "duration.</p>\n" +
            timeline + "</section>\n";
    // `leftOut` is final only after the second pass, which is why the note is put in front of the
    // finished sections here.
    if (!articles.empty()) {
        page += "<section id=\"output\"><h2>Output of the tasks that failed</h2>\n";
        if (budget.leftOut != 0) {
            page += "<p class=\"note\">The output of " + plural(budget.leftOut, "task") +
                    " is left out: the page is kept within " +
                    std::to_string(limits.pageBytes / (1024 * 1024)) + " MiB.</p>\n";
        }
        page += articles + "</section>\n";
    }
    // Each data-key must be one of the script's keys, and the headings follow the order of the
    // cells in `rows`. End and Caption have no button, so the table cannot be sorted by them.
    page += "<section id=\"tasks\"><h2>Tasks</h2>\n" + tableControls() +
            "<table id=\"task-table\"><thead><tr>"
            "<th><button type=\"button\" data-key=\"p\">#</button></th>"
            "<th><button type=\"button\" data-key=\"i\">Id</button></th>"
            "<th><button type=\"button\" data-key=\"o\">Outcome</button></th>"
            "<th>End</th>"
            "<th><button type=\"button\" data-key=\"d\">Duration</button></th>"
            "<th>Caption</th></tr></thead>\n<tbody>\n" +
            rows + "</tbody></table></section>\n<script>" + kScript +
            "</script>\n</body>\n</html>\n";
    return page;
}

// Searches for the same constant that htmlText() writes, so the two cannot drift apart, but
// changing the marker makes pages written with the earlier one count as another kind of file. An
// empty head gives false; AsideFile accepts an empty file without asking for its kind.
bool looksLikeHtmlReport(std::string_view head) {
    return head.find(kHtmlMarker) != std::string_view::npos;
}

// The page is rendered before the AsideFile is made, so a failure while rendering never touches
// the target. If write() throws, commit() is not reached and the destructor removes the aside
// file, which leaves whatever stood at `path`. A name that must not be replaced ends in
// ReportRefused.
void writeHtml(const boost::filesystem::path& path, const RunView& view) {
    const std::string text = htmlText(view);
    AsideFile file(path, kWhat, looksLikeHtmlReport);
    file.write(text);
    file.commit();
}

// Uses the file the reporter already holds, where writeHtml() makes its own. Nothing is written
// while tasks run: the span, the lanes and the room for output need all tasks, so the page is made
// in one go here. Without commit() it would not take its place at the target.
void HtmlReporter::runEnded(const RunModel& model) {
    file.write(htmlText(viewOfRun(model)));
    file.commit();
}

}  // namespace kv::kvpeer
