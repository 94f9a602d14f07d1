#pragma once
// The reports of one run and the ways KvPeer shows them: progress and summary lines for the
// runner to print, JSON lines as reports arrive, a JUnit XML file at the end.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/FailureStages.h"
#include "tools/peer_cli/AsideFile.h"

namespace kv::peercli {

struct ReportEntry {
    std::size_t position = 0;  // 1 for the first report of the run
    std::string id;
    std::string caption;
    std::int32_t exitCode = 0;
    double seconds = 0;  // since the runner was started
    bool lastTask = false;
    boost::filesystem::path outputFile;  // empty: its output was discarded
};

// A task with an id that was not reported before the run was cut off.
struct UnreportedTask {
    std::string id;
    std::string caption;
    boost::filesystem::path outputFile;  // empty: its output was discarded
};

// How a run ended.
enum class RunEnding { finished, runnerFailure, interrupted, timedOut };
// "finished", "runner failure", "interrupted", "timed out" (defined in RunView.cpp, which the
// report pictures' tests build without the rest of this file).
const char* endingName(RunEnding ending) noexcept;

// The widths of the position and id columns, so that the report lines of a run line up.
struct Columns {
    std::size_t position = 0;
    std::size_t id = 0;
};
Columns columnsFor(std::size_t expected, const std::vector<std::string>& ids);

// "[2/5] FAILED style   exit 1      0.8 s  Check the coding style", ended by a newline.
// `expected` is the number of reportable tasks (0: unknown).
std::string progressLine(const ReportEntry& entry, std::size_t expected, const Columns& columns);

// The last `lines` lines of a failed task's output file, indented, for --output-on-failure; says
// so when there is no output to show.
std::string outputTail(const ReportEntry& entry, std::size_t lines);

struct RunResult {
    std::string suiteName;
    std::vector<ReportEntry> reports;
    std::vector<UnreportedTask> unreported;  // filled only when the run was cut off
    std::size_t withoutId = 0;               // tasks the runner never reports
    double seconds = 0;
    RunEnding ending = RunEnding::finished;
    std::optional<std::string> runnerError;  // why the run did not end normally
    int exitCode = 0;                        // KvPeer's
};

std::size_t failedCount(const std::vector<ReportEntry>& reports);

// "Summary: 5 tasks reported, 1 failed, 1.9 s elapsed", then one line per failed task and per
// task cut off, each ended by a newline.
std::string summaryBlock(const RunResult& run, std::size_t expected, const Columns& columns);

// The failure stage that an exit code of the runner (as a parent sees it) names; nullptr for an
// ordinary result.
const FailureStage* runnerFailure(int exitCodeAsSeen);

// One JSON object per line, written as each record comes into a file aside, which close() moves
// into place: the reports as they arrive, the tasks a cut-off run left unreported, and last one
// summary record. Texts that are not UTF-8 get U+FFFD, so that every line parses.
class JsonReportFile {
  public:
    // Throws std::runtime_error when the file cannot be written (AsideFile).
    explicit JsonReportFile(const boost::filesystem::path& path);
    // These three throw std::runtime_error when a write failed.
    void write(const ReportEntry& entry);
    void writeUnreported(const UnreportedTask& task, RunEnding ending);
    void writeSummary(const RunResult& run);
    // Throws std::runtime_error when a write failed.
    void close();

  private:
    AsideFile out;
};

// Written aside and moved into place; every text in it is made safe for XML (xmlSafe).
// Throws std::runtime_error when the file cannot be written.
void writeJUnit(const boost::filesystem::path& path, const RunResult& run);

// Fails with std::runtime_error now rather than at the end of the run when `path` cannot be
// written (as AsideFile refuses it). Leaves `path` as it is.
void checkWritable(const boost::filesystem::path& path);

// XML text with the five markup characters as entities; in an attribute value also tab, line
// feed and carriage return as character references, which a reader would otherwise turn into
// blanks.
std::string xmlEscaped(const std::string& text, bool attribute);

}  // namespace kv::peercli
