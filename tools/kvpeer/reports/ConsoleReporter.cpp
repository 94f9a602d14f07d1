/*
 * Turns the state of a run into the text people read on a terminal or in a CI log: progress lines,
 * a status line, a progress note, the ends of failed tasks' output and the closing summary. The
 * free functions only build strings from the model or a record; ConsoleReporter decides at which
 * event a string goes out and through which call of ConsoleOutput. Column widths are worked out
 * once, when the reporter is built, so that progress lines and the later summary line up. The
 * summary is printed once, by runClosed() when the runner closed its run, else by runEnded().
 */
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <set>

#include "platform/PathText.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// What --output-on-failure reads of a task's output file at most: its end, where a failure
// shows.
constexpr std::uintmax_t kOutputTailBytes = 1024 * 1024;

// An `expected` of 0 leaves the total out: position 3 of 12 gives "[3/12]", position 3 with no
// total gives "[3]".
std::string positionText(std::size_t position, std::size_t expected) {
    return "[" + std::to_string(position) + (expected != 0 ? "/" + std::to_string(expected) : "") +
           "]";
}

// Shown on a terminal: control characters in any text are shown, not obeyed.
std::string shown(const std::string& text) { return terminalSafe(text); }
std::string shown(const fs::path& path) { return terminalSafe(platform::pathText(path)); }

// Looks at the name itself, not through it, so a link counts as there even when its target is
// gone. With the error code a failed look gives no note instead of an exception.
std::string outputNote(const fs::path& outputFile) {
    boost::system::error_code ec;
    if (outputFile.empty() || !fs::exists(fs::symlink_status(outputFile, ec))) return "";
    return "  (output: " + shown(outputFile) + ")";
}

// The ids of the tasks at `waiting`, joined by ", ", as many as fit `width` columns (at most
// `most`), the rest counted.
std::string idList(const RunModel& model, const std::set<std::size_t>& waiting, std::size_t width,
                   std::size_t most) {
    std::string ids;
    std::size_t shownCount = 0;
    for (const std::size_t position : waiting) {
        const std::string id = shown(model.profile().tasks[position].id);
        // Ids still to come after this one. Their ", +N more" is counted before the id is
        // accepted, so that the text returned in a later round already has its room. With ids
        // alpha, beta and gamma in 17 columns, alpha needs 0 + 2 + 5 + 9 = 16 and is taken; beta
        // would need 5 + 2 + 4 + 9 = 20, so the result is "alpha, +2 more".
        const std::size_t left = waiting.size() - shownCount - 1;
        const std::string more = left == 0 ? "" : ", +" + std::to_string(left) + " more";
        if (shownCount == most ||
            displayWidth(ids) + 2 + displayWidth(id) + displayWidth(more) > width) {
            return ids + (shownCount == 0 ? "" : ", ") + "+" +
                   std::to_string(waiting.size() - shownCount) + " more";
        }
        ids += (shownCount == 0 ? "" : ", ") + id;
        ++shownCount;
    }
    return ids;
}

// "; still running: a, b; waiting: c, +3 more" for the tasks not reported yet, those that wait
// for a job slot apart, in at most `width` columns.
std::string unreportedText(const RunModel& model, std::size_t width, std::size_t most) {
    std::string text;
    const auto add = [&](const char* head, const std::set<std::size_t>& tasks) {
        const std::string start = std::string("; ") + head + ": ";
        // Bytes stand for columns in `start`, which is plain ASCII.
        const std::size_t used = displayWidth(text) + start.size();
        // A group is dropped with its heading when it is empty or fewer than nine columns are left
        // for its ids. This also keeps `width - used` below, which is unsigned, from wrapping.
        if (tasks.empty() || used + 8 >= width) return;
        text += start + idList(model, tasks, width - used, most);
    };
    // The running tasks come first and take the columns they need; the waiting ones get what is
    // left.
    add("still running", model.unreportedRunning());
    add("waiting", model.unreportedWaiting());
    return text;
}

}  // namespace

// The last position has the widest text: 12 reportable tasks give "[12/12]", 7 columns. Ids are
// measured as shown() prints them, since escaping a control character can change the width.
Columns columnsFor(const ProfileTasks& profile) {
    Columns columns;
    const std::size_t expected = profile.reportable();
    columns.position = positionText(expected, expected).size();
    for (const auto& task : profile.tasks) {
        columns.id = std::max(columns.id, displayWidth(shown(task.id)));
    }
    return columns;
}

std::string progressLine(const TaskRecord& record, std::size_t expected, const Columns& columns) {
    std::string line = padRight(positionText(record.position, expected), columns.position);
    // Both words fill eight columns, so the ids after them start at the same place.
    line += record.end.failed() ? " FAILED " : " ok     ";
    line += padRight(shown(record.id), columns.id) + "  " + padRight(endText(record.end), 9);
    line += padLeft(secondsText(record.endSeconds, 1), 6) + " s";
    if (!record.caption.empty()) line += "  " + shown(record.caption);
    // A flaky task names the attempt that passed, so it is tested before the plain count; a single
    // attempt adds nothing.
    if (record.end.marks.has(TaskMark::flaky)) {
        line += "  (flaky: passed on attempt " + std::to_string(record.attempts) + ")";
    } else if (record.attempts > 1) {
        line += "  (" + std::to_string(record.attempts) + " attempts)";
    }
    return line + "\n";
}

// Gives a heading and at most `lines` lines of the output, each behind "  | ". No output file, an
// unreadable one and an empty one are each told in a single line instead.
std::string outputTail(const OutputFolder* folder, const TaskRecord& record, std::size_t lines) {
    const std::string head = "  output of " + shown(record.id);
    if (record.outputFile.empty()) {
        return head + ": discarded (the profile sets no StdoutFilenameSuffix)\n";
    }
    const std::string file = shown(record.outputFile);
    const OutputTail read = readOutputTail(folder, record.outputFile, kOutputTailBytes);
    const std::optional<FileTail>& tail = read.tail;
    if (!tail) return head + ": " + file + " cannot be read (" + shown(read.whyNot) + ")\n";
    if (tail->text.empty()) return head + " (" + file + "): empty\n";
    // A last line without a line end counts too.
    std::vector<std::string> all;
    // "a\r\nb" gives "a" (end 2, less the CR) and then "b" (end set to the size, 4). `end > at`
    // keeps an empty line from looking at the byte before it. Text that ends in a line end adds no
    // empty last line, as `at` then equals the size.
    for (std::size_t at = 0; at < tail->text.size();) {
        std::size_t end = tail->text.find('\n', at);
        if (end == std::string::npos) end = tail->text.size();
        // A line end of CR LF shows as one.
        const std::size_t length =
            end > at && tail->text[end - 1] == '\r' ? end - at - 1 : end - at;
        all.push_back(tail->text.substr(at, length));
        at = end + 1;
    }
    const std::size_t count = std::min(lines, all.size());
    // The heading leaves out "its last N lines" only when every line read is shown and the read
    // itself skipped nothing.
    const bool whole = count == all.size() && tail->skipped == 0;
    std::string text =
        head + " (" + file + (whole ? "" : ", its last " + plural(count, "line")) + "):\n";
    for (std::size_t i = all.size() - count; i < all.size(); ++i) {
        text += "  | " + shown(all[i]) + "\n";
    }
    return text;
}

std::string summaryBlock(const RunModel& model, const Columns& columns) {
    const RunSummary summary = model.summary();
    std::string block = "Summary: " + plural(summary.reported, "task") + " reported, " +
                        std::to_string(summary.failed) + " failed, " +
                        secondsText(summary.elapsed, 1) + " s elapsed";
    // The ending is told only once the model has ended, since this block can also be printed when
    // the runner closes its run, before that.
    if (model.ended() && summary.ending != RunEnding::finished) {
        block += std::string("; ") + endingName(summary.ending) + ", " +
                 plural(summary.unreported, "task") + " not reported";
        if (summary.withoutId != 0) {
            block +=
                " (and " + plural(summary.withoutId, "task") + " without an Id, never reported)";
        }
    }
    block += "\n";
    for (const TaskRecord& record : model.records()) {
        if (!record.end.failed()) continue;
        if (record.end.reported()) {
            block += "  FAILED  " +
                     padRight(positionText(record.position, summary.expected), columns.position);
        } else {
            block += record.end.kind == TaskEndKind::timedOut ? "  TIMEOUT " : "  STOPPED ";
            // A task cut off without a report has no position to show; blanks of the same width
            // keep its id in the column.
            block += std::string(columns.position, ' ');
        }
        block += " " + padRight(shown(record.id), columns.id) + "  " + endText(record.end);
        if (!record.caption.empty()) block += "  " + shown(record.caption);
        block += outputNote(record.outputFile) + "\n";
    }
    return block;
}

// Gives the line without a line end, such as "running: 3 of 12 reported, 1 failed, 4.2 s; still
// running: a, b".
std::string statusLine(const RunModel& model, double seconds, std::size_t width) {
    const std::size_t expected = model.expectedReports();
    const std::size_t reported = model.reportedCount();
    std::string line = "running: " + std::to_string(reported);
    if (expected != 0) line += " of " + std::to_string(expected);
    line += " reported, " + std::to_string(model.failedCount()) + " failed, " +
            secondsText(seconds, 1) + " s";
    // One column is kept free: a line that fills the terminal wraps on some of them.
    const std::size_t room = width > 1 ? width - 1 : 0;
    // The second test also keeps the unsigned subtraction from wrapping. On a narrow terminal the
    // ids go first, and fitWidth then cuts the counts.
    if (expected > reported && displayWidth(line) < room) {
        line += unreportedText(model, room - displayWidth(line), expected);
    }
    return fitWidth(line, room);
}

std::string progressNote(const RunModel& model, double seconds) {
    constexpr std::size_t kMostIds = 20;
    const std::size_t expected = model.expectedReports();
    const std::size_t reported = model.reportedCount();
    std::string line =
        "KvPeer: " + secondsText(seconds, 1) + " s elapsed, " + std::to_string(reported);
    if (expected != 0) line += " of " + std::to_string(expected);
    line += " reported, " + std::to_string(model.failedCount()) + " failed";
    // Half of npos stands for no width limit, so kMostIds alone cuts each of the two lists.
    if (expected > reported) line += unreportedText(model, std::string::npos / 2, kMostIds);
    const std::size_t withoutId = model.profile().withoutId();
    if (withoutId != 0) {
        line += " (" + plural(withoutId, "task") + " without an Id, never reported)";
    }
    return line + "\n";
}

ConsoleReporter::ConsoleReporter(ConsoleOutput& output, ConsoleSettings consoleSettings,
                                 const ProfileTasks& profile)
    : out(output), settings(consoleSettings), columns(columnsFor(profile)) {}

// The progress line and the output's end go out in one call, so that they stay together. An
// `outputOnFailure` of 0 turns the output off.
void ConsoleReporter::taskEnded(const RunModel& model, const TaskRecord& record) {
    std::string text = progressLine(record, model.expectedReports(), columns);
    if (record.end.failed() && settings.outputOnFailure != 0) {
        text += outputTail(model.profile().outputFolder.get(), record, settings.outputOnFailure);
    }
    out.line(text);
}

void ConsoleReporter::runClosed(const RunModel& model) {
    out.closing(summaryBlock(model, columns));
}

std::string withoutIdBlock(const RunModel& model) {
    const RunSummary summary = model.summary();
    if (summary.withoutIdFailed == 0) return "";
    std::string block =
        "Tasks without an Id: " + std::string(summary.withoutIdFailedAtLeast ? "at least " : "") +
        std::to_string(summary.withoutIdFailed) + " of " + plural(summary.withoutId, "task") +
        " failed, by the runner's count (its exit code less the failed reports)";
    block += summary.withoutIdFailedTasks.empty() ? "; no report names them\n" : ":\n";
    for (const std::size_t task : summary.withoutIdFailedTasks) {
        // wholePosition() gives the number in the whole profile; the index in `tasks` would differ
        // when only chosen tasks were kept.
        block += "  FAILED  task " + std::to_string(model.wholePosition(task));
        const std::string& caption = model.profile().tasks[task].caption;
        if (!caption.empty()) block += "  " + shown(caption);
        block += outputNote(model.profile().outputFile(task)) + "\n";
    }
    return block;
}

void ConsoleReporter::runEnded(const RunModel& model) {
    const RunSummary summary = model.summary();
    if (summary.message) out.error("KvPeer: " + shown(*summary.message));
    if (model.closed()) {
        // Known only now that the runner has ended: the summary it printed could not say it.
        if (const std::string block = withoutIdBlock(model); !block.empty()) out.afterRun(block);
        return;
    }
    // The runner no longer prints: the summary of a run it did not close is KvPeer's own,
    // after the output of the tasks it cut off, which CI needs most.
    std::string text;
    if (settings.outputOnFailure != 0) {
        // Only tasks without a report are shown here: the output of a reported failure belongs to
        // taskEnded().
        for (const TaskRecord& record : model.records()) {
            if (!record.end.reported()) {
                text += outputTail(model.profile().outputFolder.get(), record,
                                   settings.outputOnFailure);
            }
        }
    }
    out.afterRun(text + summaryBlock(model, columns) + withoutIdBlock(model));
}

}  // namespace kv::kvpeer
