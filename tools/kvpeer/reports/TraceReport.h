#pragma once
// A run as a trace-event file, the JSON form that trace viewers (Perfetto's UI, the browser's
// tracing page) open: one complete event per task on a row of its own among the tasks that ran
// at once, the run itself on a row above them, and a counter of the tasks running.

#include <boost/filesystem/path.hpp>
#include <string>
#include <string_view>

#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/reports/RunView.h"

namespace kv::kvpeer {

// Near the start of every trace file KvPeer writes: only a file holding it (or an empty one) is
// replaced.
inline constexpr std::string_view kTraceMarker = R"("generator":"KvPeer trace")";

// The whole file: {"otherData": {...}, "displayTimeUnit": "ms", "traceEvents": [...]}. Times in
// microseconds since the runner's start; otherData says how they are known.
std::string traceText(const RunView& view);

// Whether the first bytes of an existing file are those of a trace file KvPeer wrote (AsideFile
// replaces only such a file or an empty one).
bool looksLikeTraceReport(std::string_view head);

// Written aside and moved into place. Throws std::runtime_error, ReportRefused when `path` holds
// something else.
void writeTrace(const boost::filesystem::path& path, const RunView& view);

// Writes the file when the run has ended, through the ReportFile the run set up.
class TraceReporter : public RunObserver {
  public:
    explicit TraceReporter(ReportFile& target) : file(target) {}
    void runEnded(const RunModel& model) override;

  private:
    ReportFile& file;
};

}  // namespace kv::kvpeer
