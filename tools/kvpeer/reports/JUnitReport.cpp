// The JUnit XML report, written when the run ends; and what a file at its name must look like
// for it to be replaced.

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <utility>

#include "platform/PathText.h"
#include "tools/kvpeer/format/SafeText.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/system/FileRules.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// What JUnit keeps of each task's output file: its end, where a failure shows.
constexpr std::uintmax_t kJUnitOutputBytes = 1024 * 1024;

// A small XML writer: elements with attributes and text, indented by two blanks per level.
class XmlWriter {
  public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    // Element names are written as given, so callers must pass valid XML names. Only a non-empty
    // element goes on the stack and needs a matching close(); an empty one ends itself and leaves
    // the depth as it was.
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
        // Start tag, text and end tag stay on one line, since added line breaks or indentation
        // would become part of the content. The element never enters the stack, so no close()
        // follows.
        text += std::string(depth * 2, ' ') + "<" + name + attributeText(attributes) + ">" +
                markupEscaped(xmlSafe(content), Markup::xmlText) + "</" + name + ">\n";
    }
    // Needs an element still open: without one the unsigned depth would wrap and names.back()
    // would be undefined. The depth drops first, so that the end tag lines up with its start tag.
    void close() {
        --depth;
        text += std::string(depth * 2, ' ') + "</" + names.back() + ">\n";
        names.pop_back();
    }
    // The document so far, appended to by every call; well-formed only once each opened element
    // has been closed.
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

  private:
    static std::string attributeText(const Attributes& attributes) {
        std::string result;
        for (const auto& [key, value] : attributes) {
            result +=
                " " + key + "=\"" + markupEscaped(xmlSafe(value), Markup::xmlAttribute) + "\"";
        }
        return result;
    }
    // The open elements, outermost first. Between calls depth equals names.size().
    std::vector<std::string> names;
    std::size_t depth = 0;
};

void writeSystemOut(XmlWriter& xml, const OutputFolder* folder, const fs::path& outputFile) {
    const std::optional<FileTail> tail = readOutputTail(folder, outputFile, kJUnitOutputBytes).tail;
    // An empty tail with skipped bytes still gets an element, so that the note about the cut is
    // not lost.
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
    // Collected before anything is written, so that a task with none of them gets no empty
    // properties element.
    std::vector<std::pair<std::string, std::string>> properties;
    if (!record.caption.empty()) properties.emplace_back("caption", record.caption);
    if (record.attempts > 1) properties.emplace_back("attempts", std::to_string(record.attempts));
    if (record.end.marks.has(TaskMark::flaky)) properties.emplace_back("flaky", "true");
    if (properties.empty()) return;
    xml.open("properties", {});
    for (const auto& [name, value] : properties) {
        xml.open("property", {{"name", name}, {"value", value}}, true);
    }
    xml.close();
}

// JUnit's type of a failure.
const char* failureType(TaskEndKind kind) {
    // Asked only for tasks that were reported and failed; every kind without a case of its own
    // counts as an exit code.
    switch (kind) {
        case TaskEndKind::signalled:
            return "signal";
        case TaskEndKind::timeLimit:
            return "timeout";
        default:
            return "exit code";
    }
}

// The counterpart for tasks that ended without a report. Its timeout comes from timedOut, while
// failureType's comes from timeLimit.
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

// The totals are attributes of the two outer elements and so are worked out before any case is
// written. They have to agree with the cases that follow: a new kind of case below must also be
// added to the sums here.
std::string junitText(const RunModel& model) {
    const RunSummary summary = model.summary();
    const std::string suite = model.settings().suiteName;
    const std::size_t runnerCase = summary.message ? 1 : 0;
    // The tasks without an Id that failed, by the runner's count: one case for them all, or one
    // each where their launchers said which.
    const std::size_t withoutIdCases =
        summary.withoutIdFailed == 0
            ? 0
            : std::max<std::size_t>(summary.withoutIdFailedTasks.size(), 1);
    // Example: 10 reported of which 2 failed, 1 unreported, a runner message, and 3 failures
    // without an Id whose tasks are not known. withoutIdCases is 1, so failures is 2 + 1 = 3,
    // errors 1 + 1 = 2 and tests 10 + 1 + 1 + 1 = 13.
    const std::string failures = std::to_string(summary.failed + withoutIdCases);
    const std::string errors = std::to_string(summary.unreported + runnerCase);
    const std::string tests =
        std::to_string(summary.reported + summary.unreported + runnerCase + withoutIdCases);
    // The whole run's time, also given to each case that has no time of its own: unreported tasks,
    // tasks without an Id and the runner's message.
    const std::string time = secondsText(summary.elapsed, 3);

    XmlWriter xml;
    xml.open("testsuites", {{"name", "KvPeer"},
                            {"tests", tests},
                            {"failures", failures},
                            {"errors", errors},
                            {"time", time}});
    // The only suite, hence the same totals as its parent.
    xml.open("testsuite", {{"name", suite},
                           {"tests", tests},
                           {"failures", failures},
                           {"errors", errors},
                           {"skipped", "0"},
                           {"time", time}});
    for (const TaskRecord& record : model.records()) {
        const bool reported = record.end.reported();
        // Started at 2.5 and ended at 4.0 gives 1.5; with no start known, endSeconds is taken
        // whole.
        const double seconds =
            record.startSeconds ? record.endSeconds - *record.startSeconds : record.endSeconds;
        xml.open("testcase", {{"name", record.id},
                              {"classname", suite},
                              {"time", reported ? secondsText(seconds, 3) : time}});
        writeProperties(xml, record);
        if (reported && record.end.failed()) {
            const std::string message = endText(record.end, EndWords::exitCode);
            xml.leaf("failure", {{"message", message}, {"type", failureType(record.end.kind)}},
                     record.caption.empty() ? message : record.caption + ": " + message);
        } else if (!reported) {
            // Without a caption the text falls back to the Id, because it goes on as a sentence
            // about the task.
            const std::string message = endText(record.end);
            xml.leaf("error", {{"message", message}, {"type", errorType(record.end.kind)}},
                     (record.caption.empty() ? record.id : record.caption) + ": " + message +
                         " before it was reported");
        }
        // Passed tasks get their output too, not only failed ones.
        writeSystemOut(xml, model.profile().outputFolder.get(), record.outputFile);
        xml.close();
    }
    if (withoutIdCases != 0) {
        const std::string count = (summary.withoutIdFailedAtLeast ? "at least " : "") +
                                  std::to_string(summary.withoutIdFailed) + " of " +
                                  plural(summary.withoutId, "task") + " without an Id";
        const std::string message =
            count + " failed, by the runner's count (its exit code less the failed reports)";
        // Either this single case is written or the loop below runs, never both, which matches how
        // withoutIdCases was counted.
        if (summary.withoutIdFailedTasks.empty()) {
            xml.open("testcase",
                     {{"name", "tasks without an Id"}, {"classname", suite}, {"time", time}});
            xml.leaf("failure", {{"message", message}, {"type", "exit code"}}, message);
            xml.close();
        }
        for (const std::size_t task : summary.withoutIdFailedTasks) {
            // The name shows the position from wholePosition(), while the caption is looked up
            // with the plain index into the profile's tasks.
            const std::string name = "task " + std::to_string(model.wholePosition(task));
            const std::string& caption = model.profile().tasks[task].caption;
            xml.open("testcase", {{"name", name}, {"classname", suite}, {"time", time}});
            xml.leaf("failure", {{"message", "failed, without an Id"}, {"type", "exit code"}},
                     (caption.empty() ? name : caption) + ": failed (" + message + ")");
            xml.close();
        }
    }
    if (summary.message) {
        xml.open("testcase", {{"name", "KvTaskRunner"}, {"classname", suite}, {"time", time}});
        xml.leaf("error", {{"message", *summary.message}, {"type", "runner"}}, *summary.message);
        xml.close();
    }
    xml.close();
    xml.close();
    return xml.text;
}

// The text is built in full before the file is touched, and commit() comes only after all of it
// was written.
void JUnitReporter::runEnded(const RunModel& model) {
    file.write(junitText(model));
    file.commit();
}

// Judges by the given bytes alone: if the prolog or the root's name runs past their end, the
// answer is false, as it is for an empty or blank head.
bool looksLikeJUnitReport(std::string_view head) {
    std::size_t at = 0;
    // A UTF-8 byte order mark is not among the blanks skipped below, so it is stepped over here.
    if (head.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
    // The prolog: blanks, the declaration, processing instructions, comments, a doctype.
    for (;;) {
        at = head.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos) return false;
        std::string_view close;
        // Comments are tested before other "<!" pieces, as a ">" inside a comment must not end it.
        if (head.substr(at, 2) == "<?") {
            close = "?>";
        } else if (head.substr(at, 4) == "<!--") {
            close = "-->";
        } else if (head.substr(at, 2) == "<!") {
            close = ">";
        } else {
            break;
        }
        const std::size_t end = head.find(close, at + 2);
        if (end == std::string_view::npos) return false;
        // After <?xml version="1.0"?> the close is found at 19, so at becomes 21 and the next
        // round skips the blanks from there.
        at = end + close.size();
    }
    for (const std::string_view root : {"<testsuites", "<testsuite"}) {
        if (head.substr(at, root.size()) != root) continue;
        const std::size_t after = at + root.size();
        // The name must end here: "<testsuitesX" fails for both roots, being followed by "X" for
        // the first and by "s" for the second.
        if (after < head.size() &&
            std::string_view(" \t\r\n>/").find(head[after]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kv::kvpeer
