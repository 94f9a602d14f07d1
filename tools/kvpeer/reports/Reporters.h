#pragma once
// The reporters of a run: observers of the RunModel that turn it into KvPeer's lines (console),
// JSON lines as reports arrive, and a JUnit XML file at the end; each in a source of its own
// (ConsoleReporter.cpp, JsonReport.cpp, JUnitReport.cpp, ReportFile.cpp for the file they write
// through), a file reporter with the recogniser of its kind beside it. See RunModel.h for how to
// add one.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kvpeer/run/RunModel.h"

namespace kv::kvpeer {

// --- Report files ---

// Where a report's bytes go: a file written aside (AsideFile) or, in tests, a string.
class ReportTarget {
  public:
    virtual ~ReportTarget() = default;
    // Both throw std::exception when the bytes cannot be written.
    virtual void write(std::string_view text) = 0;
    virtual void commit() = 0;
};

// A report file that fails alone: its first failure is said once (through `onFailure`, with
// the failure's message) and marks the model's report as failed; later writes are dropped, and
// the run and the other reports go on.
class ReportFile {
  public:
    ReportFile(RunModel& model, std::unique_ptr<ReportTarget> target,
               std::function<void(const std::string&)> onFailure);
    void write(std::string_view text) noexcept;
    void commit() noexcept;
    bool failed() const noexcept { return broken; }

  private:
    void fail(const std::string& message) noexcept;

    RunModel& model;
    std::unique_ptr<ReportTarget> target;
    std::function<void(const std::string&)> onFailure;
    bool broken = false;
};

// --- Console ---

// Where the console reporter's text goes.
class ConsoleOutput {
  public:
    virtual ~ConsoleOutput() = default;
    // Lines for the runner to print while it relays.
    virtual void line(const std::string& text) = 0;
    // The run's last block, marked finished.
    virtual void closing(const std::string& text) = 0;
    // Text for standard output once the runner no longer prints.
    virtual void afterRun(const std::string& text) = 0;
    // One line for standard error (without its line end).
    virtual void error(const std::string& text) = 0;
};

struct ConsoleSettings {
    std::size_t outputOnFailure = 0;  // lines of a failed task's output to show; 0: none
};

// The widths of the position and id columns, so that the report lines of a run line up.
struct Columns {
    std::size_t position = 0;
    std::size_t id = 0;
};
Columns columnsFor(const ProfileTasks& profile);

// "[2/5] FAILED style   exit 1      0.8 s  Check the coding style", ended by a newline.
std::string progressLine(const TaskRecord& record, std::size_t expected, const Columns& columns);
// The last `lines` lines of a task's output file, read through `folder` (FileTail.h), indented,
// each control character escaped; says so, and why, when there is no output to show.
std::string outputTail(const OutputFolder* folder, const TaskRecord& record, std::size_t lines);
// "Summary: 5 tasks reported, 1 failed, 1.9 s elapsed", then one line per failed task and per
// task not reported, each ended by a newline.
std::string summaryBlock(const RunModel& model, const Columns& columns);
// Once the runner has ended by itself: how many tasks without an Id failed by its count (and,
// where their launchers said, which), each line ended by a newline; empty when none did.
std::string withoutIdBlock(const RunModel& model);
// The status line of a terminal: what has been reported so far, which ids still run and which
// wait for a job slot, at most `width` - 1 display columns wide (a line that fills the terminal
// wraps on some).
std::string statusLine(const RunModel& model, double seconds, std::size_t width);
// Off a terminal, now and then: "KvPeer: 30.0 s elapsed, 3 of 5 reported, ...", with a newline.
std::string progressNote(const RunModel& model, double seconds);

class ConsoleReporter : public RunObserver {
  public:
    ConsoleReporter(ConsoleOutput& out, ConsoleSettings settings, const ProfileTasks& profile);
    void taskEnded(const RunModel& model, const TaskRecord& record) override;
    void runClosed(const RunModel& model) override;
    void runEnded(const RunModel& model) override;

  private:
    ConsoleOutput& out;
    ConsoleSettings settings;
    Columns columns;
};

// --- Files ---

// One JSON object per line: each report as it comes, then the tasks never reported and one
// summary record. Texts that are not UTF-8 get U+FFFD, so that every line parses. Its file
// replaces only one whose first line is an object with a "record" field (looksLikeJsonReport).
class JsonReporter : public RunObserver {
  public:
    explicit JsonReporter(ReportFile& target) : file(target) {}
    void taskEnded(const RunModel& model, const TaskRecord& record) override;
    void runEnded(const RunModel& model) override;

  private:
    ReportFile& file;
};

// Whether the first bytes of an existing file (AsideFile.h) are those of a JSON report.
bool looksLikeJsonReport(std::string_view head);

// A JUnit XML file written when the run ends; every text in it is made safe for XML. Its file
// replaces only XML whose root element is testsuites or testsuite, whoever wrote it
// (looksLikeJUnitReport).
class JUnitReporter : public RunObserver {
  public:
    explicit JUnitReporter(ReportFile& target) : file(target) {}
    void runEnded(const RunModel& model) override;

  private:
    ReportFile& file;
};

// Whether the first bytes of an existing file (AsideFile.h) are those of a JUnit report.
bool looksLikeJUnitReport(std::string_view head);

// The JUnit text of a run that has ended.
std::string junitText(const RunModel& model);

}  // namespace kv::kvpeer
