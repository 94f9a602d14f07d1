#pragma once
// The derived profile of one run (LaunchProfile.h) and what its launchers share with KvPeer: a
// fresh folder that only its owner can enter, holding the profile, the launchers' channel and
// KvPeer's job slots, all removed with the folder on destruction. posix/LaunchRun.cpp holds the
// implementation; windows/LaunchRun.cpp has no launcher and writes the chosen tasks only, to
// one runner.

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profile/ProfileDom.h"
#include "tools/kvpeer/launch/ChannelReader.h"
#include "tools/kvpeer/launch/LaunchProfile.h"

namespace kv::kvpeer {

class SlotPool;

// What the runner's profile is derived for.
struct LaunchSettings {
    std::vector<bool> chosen;                       // by position from 0; empty: every task
    std::optional<std::vector<std::string>> slurm;  // srun's options
    std::size_t jobs = 0;                           // 0: no job slots
    std::optional<double> taskTimeout;
    unsigned retries = 0;
    bool captureStderr = false;
    double grace = 10;
    // The chosen tasks go to runners of consecutive slices of them (with job slots), each
    // reading a profile of its slice, rather than to one runner.
    bool slices = false;

    // Whether a task needs the launcher around its tool.
    bool needsLauncher() const noexcept {
        return slurm || jobs != 0 || taskTimeout || retries != 0 || captureStderr;
    }
};

// Whether this build has the launcher (POSIX).
bool launcherAvailable() noexcept;

class LaunchRun {
  public:
    // Checks that the launcher stands beside KvPeer and, for Slurm, that srun is on PATH; sets up
    // the job slots (those of a make that runs KvPeer, when its MAKEFLAGS names a jobserver that
    // can be reached); then writes the derived profile of `read`, the profile at `profilePath`
    // as KvPeer read it (null: it could not be read, and the runner gets `profilePath` to say
    // why), relative paths taken against the current directory. The folder's name is made by
    // runFolderPattern (RunNames.h), so that one a KvPeer killed outright left can be told.
    // Throws std::runtime_error when any of that fails.
    LaunchRun(const ProfileDom* read, const std::string& profilePath,
              const LaunchSettings& settings);
    ~LaunchRun();
    LaunchRun(const LaunchRun&) = delete;
    LaunchRun& operator=(const LaunchRun&) = delete;

    // The profile to hand the runner: the derived one, or the user's own when it cannot be read
    // (then the runner says why).
    const std::string& runnerProfile() const noexcept { return profile; }
    // Whether the runners read profiles of slices (writeSlice): asked for, and the runner takes
    // every chosen task of the derived profile. Else the one runner reads runnerProfile().
    bool sliced() const noexcept { return cut.has_value(); }
    // Writes the profile of slice `slice`, the tasks at `places` (among the chosen, from 0, in
    // the order they are to run), into the run's folder; returns its path. Throws
    // std::runtime_error when it cannot be written.
    std::string writeSlice(std::size_t slice, const std::vector<std::size_t>& places);
    // The file of the run's folder that slice `slice`'s runner prints to.
    boost::filesystem::path sliceOutput(std::size_t slice) const;
    // Removes the slice's files once its runner has ended. Never throws.
    void removeSlice(std::size_t slice) noexcept;
    // What KvPeer should say before the run (a make's jobserver it could not reach).
    const std::vector<std::string>& warnings() const noexcept { return notes; }

    // The launchers' events since the last call, in the order they wrote them. A slot whose
    // launcher ended without giving it back goes back to the pool, and the process group of the
    // tool of a launcher that ended while the tool ran (killed outright) is killed: the tool went
    // with it, but not what the tool started. Under Slurm the tool is srun, which the launcher's
    // end asked to cancel its job step: its group gets the grace to end by itself first (the
    // destructor waits for it). Throws std::runtime_error when the channel cannot be read.
    std::vector<launch::ChannelEvent> takeEvents();

  private:
    // The process group of a launcher's running tool, and once the launcher has gone, until
    // when the group may end by itself.
    struct ToolGroup {
        std::int64_t group = 0;
        std::optional<std::chrono::steady_clock::time_point> endBy;
    };

    // Kills the tool's group of each launcher that has ended while its tool ran, once that
    // group's time to end by itself is over; forgets the groups that have ended. Returns whether
    // such a group is still given time.
    bool endOrphans() noexcept;

    boost::filesystem::path folder;
    std::string profile;
    std::optional<SlicedProfile> cut;
    std::vector<std::string> notes;
    std::optional<ChannelReader> channel;
    std::unique_ptr<SlotPool> slots;
    std::map<std::int64_t, ToolGroup> toolGroups;  // by launcher, while its tool runs
    std::chrono::steady_clock::duration orphanGrace{};
};

}  // namespace kv::kvpeer
