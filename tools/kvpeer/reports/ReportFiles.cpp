// The reporters that write files: JSON lines and JUnit XML, and the ReportFile they write
// through.

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <exception>
#include <utility>

#include "platform/PathText.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

// Turns a run's records into report text and passes it to a target that may fail. JsonReporter
// writes a line as each report arrives, then puts the unreported tasks and the summary into one
// last write. JUnitReporter waits for the end, when junitText builds the document in memory from
// the model. Both finish with commit, and ReportFile drops that call, like further writes, once
// `broken` is set. JsonLine and XmlWriter hold the text being built and escape the values given to
// them, except what goes through JsonLine::raw.
ReportFile::ReportFile(RunModel& run, std::unique_ptr<ReportTarget> file,
                       std::function<void(const std::string&)> sayFailure)
    : model(run), target(std::move(file)), onFailure(std::move(sayFailure)) {}

// `broken` is set before the model and the callback are told, so a write or commit made from
// either returns at once instead of failing again. `onFailure` may throw only what derives from
// std::exception: anything else would leave a noexcept function and end the program.
void ReportFile::fail(const std::string& message) noexcept {
    if (broken) return;
    broken = true;
    model.reportFailed();
    try {
        onFailure(message);
    } catch (const std::exception&) {
        // Saying it failed must not end the run.
    }
}

// Callers get no result: an exception from the target becomes this report's failure, and they can
// go on calling.
void ReportFile::write(std::string_view text) noexcept {
    if (broken) return;
    try {
        target->write(text);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// A failed write leaves `broken` set, so a report with a piece missing is not committed. A commit
// that throws counts as a failure like any other.
void ReportFile::commit() noexcept {
    if (broken) return;
    try {
        target->commit();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

namespace {

// What JUnit keeps of each task's output file: its end, where a failure shows.
constexpr std::uintmax_t kJUnitOutputBytes = 1024 * 1024;

// The serializer adds the quotes and escapes but does not check the encoding, so validUtf8 has to
// come first. A line feed in the text comes out as \n, which keeps a record on one line.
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
    JsonLine& seconds(const char* name, double value) { return raw(name, secondsText(value, 3)); }
    JsonLine& flag(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    // The value goes in as it stands and must already be JSON. An empty `line` marks the first
    // field, which gets the brace; later ones get a comma. text("id", "a") and then
    // number("exitCode", 3) leave {"id":"a","exitCode":3 with the brace still open. Repeated names
    // are not detected.
    JsonLine& raw(const char* name, const std::string& value) {
        line += (line.empty() ? "{" : ",") + jsonText(name) + ":" + value;
        return *this;
    }
    // Closes a copy, so the object itself stays open. At least one field must have been added, or
    // the opening brace is missing.
    std::string done() const { return line + "}\n"; }

  private:
    std::string line;
};

// The fields a launcher fills in, when it did.
void launchFields(JsonLine& line, const TaskRecord& record) {
    if (record.startSeconds) line.seconds("start", *record.startSeconds);
    // Left out at 1, so a reader has to take a missing field as one attempt.
    if (record.attempts != 1) line.number("attempts", record.attempts);
    if (record.flaky) line.flag("flaky", true);
}

}  // namespace

void JsonReporter::taskEnded(const RunModel&, const TaskRecord& record) {
    JsonLine line;
    line.text("record", "report")
        .number("position", static_cast<long long>(record.position))
        .text("id", record.id)
        .text("caption", record.caption)
        .number("exitCode", record.end.exitStatus);
    if (record.end.kind == TaskEndKind::signalled) {
        // Relies on endText starting with "signal " for this kind: "signal SIGSEGV" gives
        // "SIGSEGV". Other wording there would cut the name wrongly, and substr throws if the text
        // is shorter than the prefix.
        line.text("signal", endText(record.end).substr(std::string("signal ").size()));
    }
    line.seconds("seconds", record.endSeconds).flag("lastTask", record.lastTask);
    // Not the kind timedOut, which errorType handles for tasks without a report.
    if (record.end.kind == TaskEndKind::timeLimit) line.flag("timedOut", true);
    launchFields(line, record);
    if (!record.outputFile.empty()) line.text("output", platform::pathText(record.outputFile));
    file.write(line.done());
}

void JsonReporter::runEnded(const RunModel& model) {
    std::string text;
    for (const TaskRecord& record : model.records()) {
        // taskEnded has already written a line for these; another here would list the task twice.
        if (record.end.reported()) continue;
        JsonLine line;
        line.text("record", "unreported")
            .text("id", record.id)
            .text("caption", record.caption)
            .text("status", endText(record.end));
        launchFields(line, record);
        if (!record.outputFile.empty()) line.text("output", platform::pathText(record.outputFile));
        text += line.done();
    }
    const RunSummary summary = model.summary();
    JsonLine line;
    line.text("record", "summary")
        .number("reported", static_cast<long long>(summary.reported))
        .number("failed", static_cast<long long>(summary.failed))
        .number("unreported", static_cast<long long>(summary.unreported))
        .number("withoutId", static_cast<long long>(summary.withoutId))
        .seconds("elapsed", summary.elapsed)
        .text("end", endingName(summary.ending))
        .number("exitCode", summary.exitCode)
        .text("profile", model.settings().suiteName);
    // What a later --rerun-failed checks: that it reads a report of the same profile.
    if (!model.settings().profileDigest.empty()) {
        line.text("profileDigest", model.settings().profileDigest);
    }
    if (summary.message) line.text("message", *summary.message);
    // The summary comes last, after the lines gathered above, and has to be written before the
    // commit.
    file.write(text + line.done());
    file.commit();
}

// Works in a single pass, so the ampersand of an entity it has just added is not escaped again. In
// an attribute, a<"b" becomes a&lt;&quot;b&quot;, while in element text the quotes stay.
// Characters that XML forbids altogether pass through here, which is why callers run xmlSafe
// first.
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
                // An XML parser turns a bare tab or line feed in an attribute value into a blank;
                // a character reference survives.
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
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    // An element opened with `empty` is complete and must not be closed. Any other goes onto
    // `names` and needs its own close(), innermost first. Names are written unescaped, so they
    // must be valid XML names.
    void open(const std::string& name, const Attributes& attributes, bool empty = false) {
        text += std::string(depth * 2, ' ') + "<" + name + attributeText(attributes);
        text += empty ? "/>\n" : ">\n";
        if (!empty) {
            names.push_back(name);
            ++depth;
        }
    }
    // An element holding only text.
    void leaf(const std::string& name, const Attributes& attributes, const std::string& content) {
        // The content follows the tag directly, with no indentation or line break, because blanks
        // added there would become part of the text.
        text += std::string(depth * 2, ' ') + "<" + name + attributeText(attributes) + ">" +
                xmlEscaped(xmlSafe(content), false) + "</" + name + ">\n";
    }
    // The depth drops first, so that the end tag lines up with its start tag. There must be an
    // open element: otherwise the unsigned depth wraps and names.back() is undefined.
    void close() {
        --depth;
        text += std::string(depth * 2, ' ') + "</" + names.back() + ">\n";
        names.pop_back();
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

  private:
    static std::string attributeText(const Attributes& attributes) {
        std::string result;
        for (const auto& [key, value] : attributes) {
            result += " " + key + "=\"" + xmlEscaped(xmlSafe(value), true) + "\"";
        }
        return result;
    }
    std::vector<std::string> names;
    std::size_t depth = 0;
};

void writeSystemOut(XmlWriter& xml, const fs::path& outputFile) {
    const auto tail = readTail(outputFile, kJUnitOutputBytes);
    // No element when there is no tail or the file is empty. If bytes were skipped, the element is
    // written even with an empty text, to carry the note below.
    if (!tail || (tail->text.empty() && tail->skipped == 0)) return;
    std::string content = tail->text;
    if (tail->skipped != 0) {
        content.insert(0, "[the first " + std::to_string(tail->skipped) + " bytes of " +
                              platform::pathText(outputFile) + " are left out]\n");
    }
    xml.leaf("system-out", {}, content);
}

// The caption and, for a task its launcher ran more than once, its attempts (and whether it was
// flaky: failed first, passed later).
void writeProperties(XmlWriter& xml, const TaskRecord& record) {
    // Gathered first, so that a task with nothing to tell gets no empty properties element.
    std::vector<std::pair<std::string, std::string>> properties;
    if (!record.caption.empty()) properties.emplace_back("caption", record.caption);
    if (record.attempts > 1) properties.emplace_back("attempts", std::to_string(record.attempts));
    if (record.flaky) properties.emplace_back("flaky", "true");
    if (properties.empty()) return;
    xml.open("properties", {});
    for (const auto& [name, value] : properties) {
        xml.open("property", {{"name", name}, {"value", value}}, true);
    }
    xml.close();
}

// JUnit's type of a failure.
const char* failureType(TaskEndKind kind) {
    // Called for reported tasks that failed; an ordinary exit falls under the default.
    switch (kind) {
        case TaskEndKind::signalled:
            return "signal";
        case TaskEndKind::timeLimit:
            return "timeout";
        default:
            return "exit code";
    }
}

// JUnit's word for a task's end: the failure message ("exit code 3", "signal SIGSEGV").
std::string failureMessage(const TaskEnd& end) {
    return end.kind == TaskEndKind::exited ? "exit code " + std::to_string(end.exitStatus)
                                           : endText(end);
}

// Called for tasks without a report; a kind not listed counts as plain "unreported".
const char* errorType(TaskEndKind kind) {
    switch (kind) {
        case TaskEndKind::timedOut:
            return "timeout";
        case TaskEndKind::interrupted:
            return "interrupted";
        default:
            return "unreported";
    }
}

}  // namespace

std::string junitText(const RunModel& model) {
    const RunSummary summary = model.summary();
    const std::string suite = model.settings().suiteName;
    // A message about the run itself adds one testcase with an error, so the totals must include
    // it. With 5 reported, 1 of them failed, 2 unreported and a message, tests is 8, failures 1
    // and errors 3.
    const std::size_t runnerCase = summary.message ? 1 : 0;
    const std::string failures = std::to_string(summary.failed);
    const std::string errors = std::to_string(summary.unreported + runnerCase);
    const std::string tests = std::to_string(summary.reported + summary.unreported + runnerCase);
    const std::string time = secondsText(summary.elapsed, 3);

    XmlWriter xml;
    // The one suite holds every testcase, so both levels carry the same totals.
    xml.open("testsuites", {{"name", "KvPeer"},
                            {"tests", tests},
                            {"failures", failures},
                            {"errors", errors},
                            {"time", time}});
    xml.open("testsuite", {{"name", suite},
                           {"tests", tests},
                           {"failures", failures},
                           {"errors", errors},
                           {"skipped", "0"},
                           {"time", time}});
    for (const TaskRecord& record : model.records()) {
        const bool reported = record.end.reported();
        // Ends are counted from the runner's start, so a known start is taken off: 2.5 to 4.0
        // gives 1.5 seconds. Without one, the time is the whole 4.0.
        const double seconds =
            record.startSeconds ? record.endSeconds - *record.startSeconds : record.endSeconds;
        // An unreported task has no duration of its own and gets the run's elapsed time.
        xml.open("testcase", {{"name", record.id},
                              {"classname", suite},
                              {"time", reported ? secondsText(seconds, 3) : time}});
        writeProperties(xml, record);
        // A failure is a reported task that failed, an error one that was not reported; a reported
        // task that passed gets neither element.
        if (reported && record.end.failed()) {
            const std::string message = failureMessage(record.end);
            xml.leaf("failure", {{"message", message}, {"type", failureType(record.end.kind)}},
                     record.caption.empty() ? message : record.caption + ": " + message);
        } else if (!reported) {
            const std::string message = endText(record.end);
            xml.leaf("error", {{"message", message}, {"type", errorType(record.end.kind)}},
                     (record.caption.empty() ? record.id : record.caption) + ": " + message +
                         " before it was reported");
        }
        // Comes after the failure or error, the order common JUnit schemas expect.
        writeSystemOut(xml, record.outputFile);
        xml.close();
    }
    if (summary.message) {
        // The message belongs to no task, so it gets a testcase of its own, the one runnerCase
        // counted.
        xml.open("testcase", {{"name", "KvTaskRunner"}, {"classname", suite}, {"time", time}});
        xml.leaf("error", {{"message", *summary.message}, {"type", "runner"}}, *summary.message);
        xml.close();
    }
    // Closes testsuite, then testsuites.
    xml.close();
    xml.close();
    return xml.text;
}

void JUnitReporter::runEnded(const RunModel& model) {
    file.write(junitText(model));
    file.commit();
}

}  // namespace kv::kvpeer
