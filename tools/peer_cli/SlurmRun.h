#pragma once
// `KvPeer --slurm`: the profile the runner gets instead of the user's, in a folder of KvPeer's
// own. POSIX only: posix/SlurmRun.cpp holds the implementation, windows/SlurmRun.cpp refuses.

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace kv::peercli {

// Whether this build can send tasks to Slurm.
bool slurmAvailable() noexcept;

// The derived profile (see SlurmProfile.h) of one run, written into a fresh folder that only
// its owner can enter, and removed with that folder on destruction.
class SlurmRun {
  public:
    // Checks that the launcher stands beside KvPeer and that srun is on PATH, then writes the
    // derived profile of `profilePath`, relative paths taken against the current directory.
    // Throws std::runtime_error when any of that fails.
    SlurmRun(const std::string& profilePath, const std::vector<std::string>& srunOptions);
    ~SlurmRun();
    SlurmRun(const SlurmRun&) = delete;
    SlurmRun& operator=(const SlurmRun&) = delete;

    // The profile to hand the runner: the derived one, or the user's own when it cannot be read
    // (then the runner says why, as without --slurm).
    const std::string& runnerProfile() const noexcept { return profile; }

  private:
    boost::filesystem::path folder;
    std::string profile;
};

}  // namespace kv::peercli
