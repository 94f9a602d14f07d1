// The JSON lines report: one object per report as it comes, then the tasks never reported and
// the summary; and what a file at its name must look like for it to be replaced.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/PathText.h"
#include "tools/kvpeer/format/JsonObject.h"
#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

namespace {

// The fields a launcher fills in, when it did.
void launchFields(JsonObject& line, const TaskRecord& record) {
    if (record.startSeconds) line.seconds("start", *record.startSeconds);
    if (record.attempts != 1) line.number("attempts", record.attempts);
    if (record.end.marks.has(TaskMark::flaky)) line.flag("flaky", true);
}

// The tasks at `tasks` (positions in the run's profile, from 0) by their positions in the whole
// profile (from 1), as a JSON array.
std::string positionList(const RunModel& model, const std::vector<std::size_t>& tasks) {
    std::string list;
    for (const std::size_t task : tasks) {
        list += (list.empty() ? "" : ",") + std::to_string(model.wholePosition(task));
    }
    return "[" + list + "]";
}

}  // namespace

void JsonReporter::taskEnded(const RunModel&, const TaskRecord& record) {
    JsonObject line;
    line.text("record", "report")
        .number("position", static_cast<long long>(record.position))
        .text("id", record.id)
        .text("caption", record.caption)
        .number("exitCode", record.end.exitStatus);
    if (record.end.kind == TaskEndKind::signalled) {
        line.text("signal", signalName(record.end.signal));
    }
    line.seconds("seconds", record.endSeconds).flag("lastTask", record.lastTask);
    if (record.end.kind == TaskEndKind::timeLimit) line.flag("timedOut", true);
    launchFields(line, record);
    if (!record.outputFile.empty()) line.text("output", platform::pathText(record.outputFile));
    file.write(line.done() + "\n");
}

void JsonReporter::runEnded(const RunModel& model) {
    std::string text;
    for (const TaskRecord& record : model.records()) {
        if (record.end.reported()) continue;
        JsonObject line;
        line.text("record", "unreported")
            .text("id", record.id)
            .text("caption", record.caption)
            .text("status", endText(record.end));
        launchFields(line, record);
        if (!record.outputFile.empty()) line.text("output", platform::pathText(record.outputFile));
        text += line.done() + "\n";
    }
    const RunSummary summary = model.summary();
    JsonObject line;
    line.text("record", "summary")
        .number("reported", static_cast<long long>(summary.reported))
        .number("failed", static_cast<long long>(summary.failed))
        .number("unreported", static_cast<long long>(summary.unreported))
        .number("withoutId", static_cast<long long>(summary.withoutId));
    if (summary.withoutId != 0) {
        // No report names them: the runner's count is all that says they failed.
        line.number("withoutIdFailed", static_cast<long long>(summary.withoutIdFailed));
        if (summary.withoutIdFailedAtLeast) line.flag("withoutIdFailedAtLeast", true);
        if (!summary.withoutIdFailedTasks.empty()) {
            line.raw("withoutIdFailedTasks", positionList(model, summary.withoutIdFailedTasks));
        }
    }
    line.seconds("elapsed", summary.elapsed)
        .text("end", endingName(summary.ending))
        .number("exitCode", summary.exitCode)
        .text("profile", model.settings().suiteName);
    // What a later --rerun-failed checks: that it reads a report of the same profile.
    if (!model.settings().profileDigest.empty()) {
        line.text("profileDigest", model.settings().profileDigest);
    }
    // What a later --rerun-failed of this report chooses from: only what this run chose.
    if (!model.settings().chosenPositions.empty()) {
        std::string chosen;
        for (const std::size_t position : model.settings().chosenPositions) {
            chosen += (chosen.empty() ? "" : ",") + std::to_string(position);
        }
        line.raw("chosen", "[" + chosen + "]");
    }
    if (summary.message) line.text("message", *summary.message);
    file.write(text + line.done() + "\n");
    file.commit();
}

bool looksLikeJsonReport(std::string_view head) {
    const std::size_t end = head.find('\n');
    // A first line longer than the head is no line of KvPeer's.
    if (end == std::string_view::npos && head.size() >= kReportHeadBytes) return false;
    boost::system::error_code ec;
    const boost::json::value line = boost::json::parse(head.substr(0, end), ec);
    return !ec && line.is_object() && line.as_object().contains("record");
}

}  // namespace kv::kvpeer
