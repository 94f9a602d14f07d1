#include "tools/kvpeer/launch/LaunchRun.h"

#include <windows.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <stdexcept>

#include "tools/kvpeer/launch/LaunchProfile.h"
#include "tools/kvpeer/run/SlotPool.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

// The launcher is built on POSIX signals, process groups and descriptors; the command line
// refuses the options that need it on Windows.
bool launcherAvailable() noexcept { return false; }

LaunchRun::LaunchRun(const ProfileDom* read, const std::string& profilePath,
                     const LaunchSettings& settings) {
    if (settings.needsLauncher()) {
        throw std::runtime_error("the launcher is available on POSIX systems only");
    }
    ProfilePlan plan;
    plan.chosen = settings.chosen;
    if (read == nullptr) {
        profile = profilePath;
        return;
    }
    const std::string derived = deriveProfile(*read, fs::current_path(), plan);
    // The user's own temporary folder, which other users cannot enter.
    const fs::path fresh = fs::temp_directory_path() / fs::unique_path(runFolderPattern('%'));
    fs::create_directory(fresh);
    folder = fresh;
    const fs::path file = folder / "profile.xml";
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << derived;
    out.close();
    if (!out) {
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        throw std::runtime_error("cannot write " + file.string());
    }
    profile = file.string();
}

LaunchRun::~LaunchRun() {
    if (folder.empty()) return;
    boost::system::error_code ec;
    fs::remove_all(folder, ec);
}

std::vector<launch::ChannelEvent> LaunchRun::takeEvents() { return {}; }

// Without job slots there are no slices: the one runner reads runnerProfile().
std::string LaunchRun::writeSlice(std::size_t, const std::vector<std::size_t>&) {
    throw std::logic_error("the run is not cut into slices");
}

fs::path LaunchRun::sliceOutput(std::size_t slice) const {
    return folder / ("slice-" + std::to_string(slice) + ".out");
}

void LaunchRun::removeSlice(std::size_t) noexcept {}

bool LaunchRun::endOrphans() noexcept { return false; }

}  // namespace kv::kvpeer
