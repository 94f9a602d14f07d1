/*
 * Turns the reports of one run into three forms: terminal text, JSON lines and a JUnit XML
 * document. The text functions only build strings, and their caller passes one Columns, made by
 * columnsFor, to both progressLine and summaryBlock so that the rows line up. JSON records are
 * written as they come and take their final place on close(), whereas writeJUnit needs the whole
 * RunResult because its totals stand ahead of the test cases. Both files go through an AsideFile,
 * and failedCount supplies the failure total for all three forms.
 */
#include "tools/peer_cli/RunRecord.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdio>
#include <stdexcept>

#include "platform/ChildProcess.h"
#include "tools/peer_cli/FileTail.h"
#include "tools/peer_cli/PeerPlatform.h"
#include "tools/peer_cli/SafeText.h"

namespace kv::peercli {

namespace fs = boost::filesystem;

namespace {

// What JUnit keeps of each task's output file: its end, where a failure shows.
constexpr std::uintmax_t kJUnitOutputBytes = 1024 * 1024;

// Keeps trailing zeros and never uses an exponent: fixed(0.8, 3) gives "0.800". The result is
// bounded by the buffer, 63 characters at most.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Width is counted in bytes. A text that already fills the width comes back uncut, and that test
// also keeps the unsigned subtraction from wrapping round.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// A total of 0 means unknown and is left out: (2, 5) gives "[2/5]", (2, 0) gives "[2]".
std::string positionText(std::size_t position, std::size_t expected) {
    return "[" + std::to_string(position) + (expected != 0 ? "/" + std::to_string(expected) : "") +
           "]";
}

std::string jsonText(const std::string& text) {
    return boost::json::serialize(boost::json::string(validUtf8(text)));
}

// A JSON object written field by field, so that numbers keep the form they are given
// (seconds as a plain decimal, never in exponent form).
class JsonLine {
  public:
    JsonLine& text(const char* name, const std::string& value) {
        return raw(name, jsonText(value));
    }
    JsonLine& number(const char* name, long long value) { return raw(name, std::to_string(value)); }
    JsonLine& seconds(const char* name, double value) { return raw(name, fixed(value, 3)); }
    JsonLine& flag(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    // Every field ends up here, and the value goes in as it stands, so it must already be valid
    // JSON. The first field also writes the opening brace, which is why done() needs at least one
    // field before it.
    JsonLine& raw(const char* name, const std::string& value) {
        line += (line.empty() ? "{" : ",") + jsonText(name) + ":" + value;
        return *this;
    }
    std::string done() const { return line + "}\n"; }

  private:
    std::string line;
};

// The failure message of JUnit: "exit code 3" or "signal SIGSEGV".
std::string exitMessage(std::int32_t status) {
    // Relies on describeExit's wording: "exit 3" loses its first five characters and becomes "exit
    // code 3", while a text with another start, such as "signal SIGSEGV", passes through
    // unchanged.
    const std::string described = describeExit(status);
    return described.rfind("exit ", 0) == 0 ? "exit code " + described.substr(5) : described;
}

// The error_code overload keeps a failed lookup from throwing: the note is then left out and the
// summary still gets built.
std::string outputNote(const fs::path& outputFile) {
    boost::system::error_code ec;
    if (outputFile.empty() || !fs::exists(outputFile, ec)) return "";
    return "  (output: " + outputFile.string() + ")";
}

}  // namespace

// The last position has the most digits, so its text is the widest one: with 12 tasks "[12/12]"
// makes the column 7 wide, and "[3/12]" gets one blank. Without ids the id column stays 0 wide.
Columns columnsFor(std::size_t expected, const std::vector<std::string>& ids) {
    Columns columns;
    columns.position = positionText(expected, expected).size();
    for (const auto& id : ids) columns.id = std::max(columns.id, id.size());
    return columns;
}

std::string progressLine(const ReportEntry& entry, std::size_t expected, const Columns& columns) {
    std::string line = padded(positionText(entry.position, expected), columns.position);
    // Both words take eight characters, blanks included, so the id starts in the same column
    // whether the task passed or failed.
    line += entry.exitCode == 0 ? " ok     " : " FAILED ";
    // Shown on a terminal: control characters in the profile's texts are shown, not obeyed.
    line +=
        padded(terminalSafe(entry.id), columns.id) + "  " + padded(describeExit(entry.exitCode), 9);
    line += padLeft(fixed(entry.seconds, 1), 6) + " s";
    if (!entry.caption.empty()) line += "  " + terminalSafe(entry.caption);
    return line + "\n";
}

// Returns a single line when there is nothing to quote, with a different wording for discarded,
// unreadable and empty output. Otherwise a heading comes first, then the last lines, each behind a
// bar.
std::string outputTail(const ReportEntry& entry, std::size_t lines) {
    const std::string head = "  output of " + terminalSafe(entry.id);
    if (entry.outputFile.empty()) {
        return head + ": discarded (the profile sets no StdoutFilenameSuffix)\n";
    }
    // Reads at most the last 1 MiB, the same bound as for JUnit, so a huge output file is never
    // loaded whole. Fewer lines than asked for may therefore be shown.
    const auto tail = readTail(entry.outputFile, kJUnitOutputBytes);
    if (!tail) return head + ": " + entry.outputFile.string() + " cannot be read\n";
    if (tail->text.empty()) return head + " (" + entry.outputFile.string() + "): empty\n";
    // A last line without a line end counts too.
    std::vector<std::string> all;
    // Each pass takes one line and steps over its line feed, so a final line feed adds no empty
    // line. For "a\r\n\nb" the passes start at 0, 3 and 4 and give "a", "" and "b". The test end >
    // at keeps an empty first line from looking at the character before the text.
    for (std::size_t at = 0; at < tail->text.size();) {
        std::size_t end = tail->text.find('\n', at);
        if (end == std::string::npos) end = tail->text.size();
        // A line end of CR LF shows as one.
        const std::size_t length =
            end > at && tail->text[end - 1] == '\r' ? end - at - 1 : end - at;
        all.push_back(tail->text.substr(at, length));
        at = end + 1;
    }
    const std::size_t shown = std::min(lines, all.size());
    // The heading may claim the whole output only if no line was dropped here and readTail skipped
    // no bytes. With 10 lines read and 3 asked for, it says "its last 3 lines".
    const bool whole = shown == all.size() && tail->skipped == 0;
    std::string text = head + " (" + entry.outputFile.string() +
                       (whole ? "" : ", its last " + plural(shown, "line")) + "):\n";
    for (std::size_t i = all.size() - shown; i < all.size(); ++i) text += "  | " + all[i] + "\n";
    return text;
}

// Any nonzero code counts, negative ones included, so a task ended by a signal is a failure too.
std::size_t failedCount(const std::vector<ReportEntry>& reports) {
    std::size_t failed = 0;
    for (const auto& entry : reports) {
        if (entry.exitCode != 0) ++failed;
    }
    return failed;
}

std::string summaryBlock(const RunResult& run, std::size_t expected, const Columns& columns) {
    std::string block = "Summary: " + plural(run.reports.size(), "task") + " reported, " +
                        std::to_string(failedCount(run.reports)) + " failed, " +
                        fixed(run.seconds, 1) + " s elapsed";
    // A runner failure is not a cut-off: the first line then ends after the elapsed time, without
    // naming the ending.
    const bool cutOff = run.ending == RunEnding::interrupted || run.ending == RunEnding::timedOut;
    if (cutOff) {
        block += std::string("; ") + endingName(run.ending) + ", " +
                 plural(run.unreported.size(), "task") + " not reported";
        if (run.withoutId != 0) {
            block += " (and " + plural(run.withoutId, "task") + " without an Id, never reported)";
        }
    }
    block += "\n";
    // Failed tasks come first, in report order, then the unreported ones in the order the caller
    // stored them.
    for (const auto& entry : run.reports) {
        if (entry.exitCode == 0) continue;
        block += "  FAILED  " + padded(positionText(entry.position, expected), columns.position) +
                 " " + padded(terminalSafe(entry.id), columns.id) + "  " +
                 describeExit(entry.exitCode);
        if (!entry.caption.empty()) block += "  " + terminalSafe(entry.caption);
        block += outputNote(entry.outputFile) + "\n";
    }
    for (const auto& task : run.unreported) {
        // The three status words are padded to the same ten characters. An unreported task has no
        // position, so blanks fill that column and its id still lines up with those of the failed
        // tasks.
        block += std::string(run.ending == RunEnding::timedOut ? "  TIMEOUT " : "  STOPPED ") +
                 std::string(columns.position, ' ') + " " +
                 padded(terminalSafe(task.id), columns.id) + "  " + endingName(run.ending);
        if (!task.caption.empty()) block += "  " + terminalSafe(task.caption);
        block += outputNote(task.outputFile) + "\n";
    }
    return block;
}

// `seen` has already gone through the platform's exit code conversion, so each stage's code is
// converted likewise before comparing; comparing the raw code could miss a match. The first
// matching stage in the table wins.
const FailureStage* runnerFailure(int seen) {
    for (const FailureStage& failure : kFailureStages) {
        if (platform::exitCodeAsSeen(failure.code) == seen) return &failure;
    }
    return nullptr;
}

JsonReportFile::JsonReportFile(const fs::path& file) : out(file, "JSON file") {}

void JsonReportFile::write(const ReportEntry& entry) {
    JsonLine line;
    line.text("record", "report")
        .number("position", static_cast<long long>(entry.position))
        .text("id", entry.id)
        .text("caption", entry.caption)
        .number("exitCode", entry.exitCode);
    const std::string described = describeExit(entry.exitCode);
    // The signal field appears only for a task ended by a signal: "signal SIGSEGV" loses its first
    // seven characters and leaves "SIGSEGV". The exitCode field is written in either case.
    if (described.rfind("signal ", 0) == 0) line.text("signal", described.substr(7));
    line.seconds("seconds", entry.seconds).flag("lastTask", entry.lastTask);
    if (!entry.outputFile.empty()) line.text("output", entry.outputFile.string());
    out.write(line.done());
}

// Carries no position, exit code or seconds, since no report supplied them; the run's ending
// stands in as the status.
void JsonReportFile::writeUnreported(const UnreportedTask& task, RunEnding ending) {
    JsonLine line;
    line.text("record", "unreported")
        .text("id", task.id)
        .text("caption", task.caption)
        .text("status", endingName(ending));
    if (!task.outputFile.empty()) line.text("output", task.outputFile.string());
    out.write(line.done());
}

// Counts are taken from `run`, not from the records written so far, so the caller must pass the
// same reports and unreported tasks it wrote before.
void JsonReportFile::writeSummary(const RunResult& run) {
    JsonLine line;
    line.text("record", "summary")
        .number("reported", static_cast<long long>(run.reports.size()))
        .number("failed", static_cast<long long>(failedCount(run.reports)))
        .number("unreported", static_cast<long long>(run.unreported.size()))
        .number("withoutId", static_cast<long long>(run.withoutId))
        .seconds("elapsed", run.seconds)
        .text("end", endingName(run.ending))
        .number("exitCode", run.exitCode);
    if (run.runnerError) line.text("message", *run.runnerError);
    out.write(line.done());
}

// Must come after the last record: without this commit the records stay in the file aside and
// never reach the requested path.
void JsonReportFile::close() { out.commit(); }

// Works byte by byte, which leaves UTF-8 intact because the bytes of a multi-byte character never
// equal an ASCII one. It does not remove characters that XML forbids; callers apply xmlSafe first.
std::string xmlEscaped(const std::string& text, bool attribute) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += attribute ? "&quot;" : "\"";
                break;
            case '\'':
                escaped += attribute ? "&apos;" : "'";
                break;
            case '\t':
                escaped += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                escaped += attribute ? "&#10;" : "\n";
                break;
            case '\r':
                // A reader turns a bare one into a line feed, in text as well.
                escaped += "&#13;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

namespace {

// A small XML writer: elements with attributes and text, indented by two blanks per level.
class XmlWriter {
  public:
    // Element and attribute names go in unescaped, so they must be valid XML names; only values
    // are escaped. Unless `empty` is set, the name is pushed for a matching close().
    void open(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& attributes,
              bool empty = false) {
        text += std::string(depth * 2, ' ') + "<" + name;
        for (const auto& [key, value] : attributes) {
            text += " " + key + "=\"" + xmlEscaped(xmlSafe(value), true) + "\"";
        }
        text += empty ? "/>\n" : ">\n";
        if (!empty) {
            names.push_back(name);
            ++depth;
        }
    }
    // An element holding only text.
    void leaf(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& attributes,
              const std::string& content) {
        // The content sits directly between the tags, without indentation or line breaks, since a
        // reader would take those as part of the text.
        text += std::string(depth * 2, ' ') + "<" + name;
        for (const auto& [key, value] : attributes) {
            text += " " + key + "=\"" + xmlEscaped(xmlSafe(value), true) + "\"";
        }
        text += ">" + xmlEscaped(xmlSafe(content), false) + "</" + name + ">\n";
    }
    void close() {
        // The depth drops before the indentation is written, so that the end tag lines up with its
        // start tag. Needs an element still open.
        --depth;
        text += std::string(depth * 2, ' ') + "</" + names.back() + ">\n";
        names.pop_back();
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

  private:
    std::vector<std::string> names;
    std::size_t depth = 0;
};

void writeSystemOut(XmlWriter& xml, const fs::path& outputFile) {
    const auto tail = readTail(outputFile, kJUnitOutputBytes);
    // A task without readable output gets no element at all. Empty text with skipped bytes still
    // gets one, so that the note about the omission is not lost.
    if (!tail || (tail->text.empty() && tail->skipped == 0)) return;
    std::string content = tail->text;
    if (tail->skipped != 0) {
        content.insert(0, "[the first " + std::to_string(tail->skipped) + " bytes of " +
                              outputFile.string() + " are left out]\n");
    }
    xml.leaf("system-out", {}, content);
}

void writeCaption(XmlWriter& xml, const std::string& caption) {
    if (caption.empty()) return;
    xml.open("properties", {});
    xml.open("property", {{"name", "caption"}, {"value", caption}}, true);
    xml.close();
}

}  // namespace

// Builds the whole document in memory and touches the disk only at the end. Each open() that is
// not empty needs its own close(), the two suite levels included.
void writeJUnit(const fs::path& path, const RunResult& run) {
    const std::string failures = std::to_string(failedCount(run.reports));
    const std::string errors = std::to_string(run.unreported.size() + (run.runnerError ? 1 : 0));
    // Every testcase written below must be counted here. With 3 reports, 1 of them failed, 2
    // unreported tasks and no runner error, tests is 5, failures 1 and errors 2; a runner error
    // would raise tests and errors by one.
    const std::string tests =
        std::to_string(run.reports.size() + run.unreported.size() + (run.runnerError ? 1 : 0));
    const std::string time = fixed(run.seconds, 3);

    XmlWriter xml;
    xml.open("testsuites", {{"name", "KvPeer"},
                            {"tests", tests},
                            {"failures", failures},
                            {"errors", errors},
                            {"time", time}});
    xml.open("testsuite", {{"name", run.suiteName},
                           {"tests", tests},
                           {"failures", failures},
                           {"errors", errors},
                           {"skipped", "0"},
                           {"time", time}});
    for (const auto& entry : run.reports) {
        // The time of a reported task is its entry's figure, counted from the runner's start; an
        // unreported task gets the elapsed time of the run.
        xml.open(
            "testcase",
            {{"name", entry.id}, {"classname", run.suiteName}, {"time", fixed(entry.seconds, 3)}});
        writeCaption(xml, entry.caption);
        if (entry.exitCode != 0) {
            const std::string message = exitMessage(entry.exitCode);
            xml.leaf("failure",
                     {{"message", message},
                      {"type", message.rfind("signal ", 0) == 0 ? "signal" : "exit code"}},
                     entry.caption.empty() ? message : entry.caption + ": " + message);
        }
        writeSystemOut(xml, entry.outputFile);
        xml.close();
    }
    // Used only for unreported tasks, which exist only when the run was cut off, so two types are
    // enough.
    const char* cutOffType = run.ending == RunEnding::timedOut ? "timeout" : "interrupted";
    for (const auto& task : run.unreported) {
        xml.open("testcase", {{"name", task.id}, {"classname", run.suiteName}, {"time", time}});
        writeCaption(xml, task.caption);
        const std::string message = endingName(run.ending);
        xml.leaf("error", {{"message", message}, {"type", cutOffType}},
                 (task.caption.empty() ? task.id : task.caption) + ": " + message +
                     " before it was reported");
        writeSystemOut(xml, task.outputFile);
        xml.close();
    }
    // A runner error belongs to no task, so it gets a testcase of its own; this is the extra one
    // in the totals above.
    if (run.runnerError) {
        xml.open("testcase",
                 {{"name", "KvTaskRunner"}, {"classname", run.suiteName}, {"time", time}});
        xml.leaf("error", {{"message", *run.runnerError}, {"type", "runner"}}, *run.runnerError);
        xml.close();
    }
    xml.close();
    xml.close();

    // Nothing replaces an existing report until commit(), so a failed write throws before the old
    // file is touched.
    AsideFile file(path, "JUnit file");
    file.write(xml.text);
    file.commit();
}

// Constructing the AsideFile is the whole test, as it throws when the path is refused. Without a
// commit the probe never takes the place of `path`.
void checkWritable(const fs::path& path) { AsideFile probe(path, "file"); }

}  // namespace kv::peercli
