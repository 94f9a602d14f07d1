// The file every file reporter writes through: its first failure is said once and fails only
// that report.

#include <exception>
#include <utility>

#include "tools/kvpeer/reports/Reporters.h"

namespace kv::kvpeer {

ReportFile::ReportFile(RunModel& run, std::unique_ptr<ReportTarget> file,
                       std::function<void(const std::string&)> sayFailure)
    : model(run), target(std::move(file)), onFailure(std::move(sayFailure)) {}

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

void ReportFile::write(std::string_view text) noexcept {
    if (broken) return;
    try {
        target->write(text);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void ReportFile::commit() noexcept {
    if (broken) return;
    try {
        target->commit();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

}  // namespace kv::kvpeer
