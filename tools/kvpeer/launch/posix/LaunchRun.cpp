#include "tools/kvpeer/launch/LaunchRun.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/posix/FindProgram.h"
#include "tools/kvpeer/launch/LaunchProfile.h"
#include "tools/kvpeer/run/SlotPool.h"
#include "tools/kvpeer/system/PeerPlatform.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// Whether any process is left in `group`. Members that ended as KvPeer's children (it is the
// run's subreaper) are reaped first: a zombie still counts as a member.
bool groupLeft(std::int64_t group) noexcept {
    // A group number comes free once its last member is gone and may then be a runner's (each
    // leads its own group): the tool's group is gone then, and the runner's is not to be reaped
    // or killed here.
    if (isRunner(group)) return false;
    siginfo_t ended{};
    while (::waitid(P_PGID, static_cast<id_t>(group), &ended, WEXITED | WNOHANG) == 0 &&
           ended.si_pid != 0) {
        ended = siginfo_t{};
    }
    return ::kill(-static_cast<pid_t>(group), 0) == 0 || errno == EPERM;
}

void writeWhole(const fs::path& file, const std::string& text) {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

bool launcherAvailable() noexcept { return true; }

LaunchRun::LaunchRun(const ProfileDom* read, const std::string& profilePath,
                     const LaunchSettings& settings) {
    ProfilePlan plan;
    plan.chosen = settings.chosen;
    if (settings.needsLauncher()) {
        plan.launcher = boost::dll::program_location().parent_path() / "KvLaunch";
        if (::access(plan.launcher->c_str(), X_OK) != 0) {
            throw std::runtime_error("no launcher at " + plan.launcher->string());
        }
    }
    if (settings.slurm && !platform::searchPath("srun", std::getenv("PATH"))) {
        throw std::runtime_error("--slurm: srun is not on PATH");
    }

    // mkdtemp makes the folder for its owner alone (mode 0700).
    std::string pattern = (fs::temp_directory_path() / runFolderPattern('X')).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a folder " + pattern + ": " + std::strerror(errno));
    }
    folder = pattern;
    try {
        if (settings.needsLauncher()) {
            plan.launch.channel = (folder / "channel").string();
            writeWhole(plan.launch.channel, "");
            channel.emplace(plan.launch.channel);
        }
        if (settings.jobs != 0) {
            const char* makeflags = std::getenv("MAKEFLAGS");
            if (const auto outer = jobserverFromMakeflags(makeflags ? makeflags : "")) {
                try {
                    slots = std::make_unique<SlotPool>(*outer);
                } catch (const std::runtime_error& e) {
                    notes.push_back(std::string(e.what()) + "; -j " +
                                    std::to_string(settings.jobs) + " uses slots of its own");
                }
            }
            if (!slots) slots = std::make_unique<SlotPool>(folder / "slots", settings.jobs);
            plan.launch.slots = slots->path();
            plan.launch.jobs = settings.jobs;
        }
        plan.launch.taskTimeout = settings.taskTimeout;
        plan.launch.grace = settings.grace;
        plan.launch.retries = settings.retries;
        plan.launch.captureStderr = settings.captureStderr;
        if (settings.slurm) {
            plan.launch.slurm = true;
            orphanGrace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(settings.grace));
            plan.launch.srunArgs = *settings.slurm;
        }
        if (read == nullptr) {
            profile = profilePath;
            return;
        }
        if (settings.slices) cut = deriveSlicedProfile(*read, fs::current_path(), plan);
        if (cut) return;
        const fs::path file = folder / "profile.xml";
        writeWhole(file, deriveProfile(*read, fs::current_path(), plan));
        profile = file.string();
    } catch (...) {
        slots.reset();
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        throw;
    }
}

std::string LaunchRun::writeSlice(std::size_t slice, const std::vector<std::size_t>& places) {
    if (!cut) throw std::logic_error("the run is not cut into slices");
    const fs::path file = folder / ("slice-" + std::to_string(slice) + ".xml");
    writeWhole(file, cut->text(places));
    return file.string();
}

fs::path LaunchRun::sliceOutput(std::size_t slice) const {
    return folder / ("slice-" + std::to_string(slice) + ".out");
}

void LaunchRun::removeSlice(std::size_t slice) noexcept {
    boost::system::error_code ec;
    fs::remove(folder / ("slice-" + std::to_string(slice) + ".xml"), ec);
    fs::remove(sliceOutput(slice), ec);
}

bool LaunchRun::endOrphans() noexcept {
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (auto it = toolGroups.begin(); it != toolGroups.end();) {
        ToolGroup& tool = it->second;
        if (!launcherGone(it->first)) {
            ++it;
            continue;
        }
        // The tool was running when its launcher went. A group outlives its leader while a
        // member is left, and its number is not given to another process meanwhile: this
        // reaches only what the tool started. srun, asked by the launcher's end to cancel its
        // job step, must not be killed while it does: a killed srun leaves the job running.
        if (!tool.endBy) tool.endBy = now + orphanGrace;
        if (tool.group > 0 && groupLeft(tool.group)) {
            if (now < *tool.endBy) {
                waiting = true;
                ++it;
                continue;
            }
            ::kill(-static_cast<pid_t>(tool.group), SIGKILL);
        }
        it = toolGroups.erase(it);
    }
    return waiting;
}

LaunchRun::~LaunchRun() {
    // Every launcher of the run has ended by now: what their tools left goes too, each group
    // once its time to end by itself is over.
    try {
        if (channel) takeEvents();
    } catch (const std::exception&) {
        // A channel that cannot be read any more tells nothing new.
    }
    while (endOrphans()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    slots.reset();
    boost::system::error_code ec;
    fs::remove_all(folder, ec);
}

std::vector<launch::ChannelEvent> LaunchRun::takeEvents() {
    if (!channel) return {};
    std::vector<launch::ChannelEvent> events = channel->take();
    for (const auto& event : events) {
        if (event.kind == launch::ChannelEventKind::start) toolGroups[event.pid] = {event.code, {}};
        // Once the tool has ended its group is no longer the launcher's to leave behind.
        if (event.kind == launch::ChannelEventKind::end) toolGroups.erase(event.pid);
    }
    endOrphans();
    if (slots) {
        for (const auto& event : events) {
            if (event.kind == launch::ChannelEventKind::slot) slots->taken(event.pid);
            if (event.kind == launch::ChannelEventKind::done) slots->givenBack(event.pid);
        }
        slots->reclaim();
    }
    return events;
}

}  // namespace kv::kvpeer
