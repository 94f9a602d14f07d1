#pragma once
// A run as one self-contained HTML page: its verdict and counts, a timeline with a bar per task
// coloured by how it ended, the last lines of every failed, timed-out or interrupted task's
// output, and a table of every task, sortable. Nothing in it is fetched (no network, no file
// beside it): it opens from file:// and can be kept as a CI artifact.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/kvpeer/reports/Reporters.h"
#include "tools/kvpeer/reports/RunView.h"

namespace kv::kvpeer {

// In the head of every page KvPeer writes: only a file holding it (or an empty one) is replaced.
inline constexpr std::string_view kHtmlMarker =
    R"(<meta name="generator" content="KvPeer HTML report">)";

struct HtmlLimits {
    // Of each task's output, its end; the cut is said on the page.
    std::uintmax_t outputBytesPerTask = 64 * 1024;
    // Of the whole page: once the outputs would take it past this, the rest are left out and
    // the page says how many. Small enough that a browser opens the page of 10,000 tasks in
    // under two seconds (bench_html_report measures it).
    std::uintmax_t pageBytes = 10 * 1024 * 1024;
};

// The page. Every text from the profile or a task's output is made valid UTF-8 without the
// characters XML forbids, and escaped.
std::string htmlText(const RunView& view, const HtmlLimits& limits = {});

// Whether the first bytes of an existing file are those of a HTML file KvPeer wrote (AsideFile
// replaces only such a file or an empty one).
bool looksLikeHtmlReport(std::string_view head);

// Written aside and moved into place. Throws std::runtime_error, ReportRefused when `path` holds
// something else.
void writeHtml(const boost::filesystem::path& path, const RunView& view);

// Writes the file when the run has ended, through the ReportFile the run set up.
class HtmlReporter : public RunObserver {
  public:
    explicit HtmlReporter(ReportFile& target) : file(target) {}
    void runEnded(const RunModel& model) override;

  private:
    ReportFile& file;
};

}  // namespace kv::kvpeer
