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
};

// "[2/5] FAILED style   exit 1      0.8 s  Check the coding style", ended by a newline.
// `expected` is the number of reportable tasks (0: unknown); `idWidth` pads the id column.
std::string progressLine(const ReportEntry& entry, std::size_t expected, std::size_t idWidth);

// "Summary: 5 tasks reported, 1 failed, 1.9 s elapsed", ended by a newline.
std::string summaryLine(std::size_t reported, std::size_t failed, double seconds);

// The failure stage that an exit code of the runner (as a parent sees it) names; nullptr for an
// ordinary result.
const FailureStage* runnerFailure(int exitCodeAsSeen);

// One JSON object per line, written as each report arrives into a file aside, which close()
// moves into place. Ids and captions that are not UTF-8 get U+FFFD, so that every line parses.
class JsonReportFile {
  public:
    // Throws std::runtime_error when the file cannot be written (AsideFile).
    explicit JsonReportFile(const boost::filesystem::path& path);
    // Throws std::runtime_error when a write failed.
    void write(const ReportEntry& entry);
    // Throws std::runtime_error when a write failed.
    void close();

  private:
    AsideFile out;
};

struct JUnitRun {
    std::string suiteName;
    std::vector<ReportEntry> reports;
    double seconds = 0;
    std::optional<std::string> runnerError;  // why the run did not end normally
};

// Written aside and moved into place; every text in it is made safe for XML (xmlSafe).
// Throws std::runtime_error when the file cannot be written.
void writeJUnit(const boost::filesystem::path& path, const JUnitRun& run);

// Fails with std::runtime_error now rather than at the end of the run when `path` cannot be
// written (as AsideFile refuses it). Leaves `path` as it is.
void checkWritable(const boost::filesystem::path& path);

}  // namespace kv::peercli
