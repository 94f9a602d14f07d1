#pragma once
// What a KvPeer killed outright (SIGKILL, TerminateProcess) leaves behind, removed by the next
// KvPeer run of the same user: the segments of the instances KvPeer named itself, its report
// files' aside copies beside this run's report names, the folder of its derived profile under
// the temporary directory, each told by its name (RunNames.h). Only what is surely its owner's
// no more is touched, since a PID in a name proves nothing (another PID namespace sharing
// /dev/shm or /tmp, a user's --instance shaped like KvPeer's names):
//  - every run holds, for its whole life, the lock of a lock file beside the segments, named
//    after the instance name KvPeer made for it (RunLock); the segments of that instance go
//    only together with a lock file that no process holds (the owner is gone, in whatever
//    namespace), and segments without one (a named instance, an older KvPeer's) never do;
//  - an aside file or a run folder goes only when its PID no longer runs here and no lock
//    file that may still be held names that PID.
// Only what belongs to this user is touched. posix/Litter.cpp and windows/Litter.cpp hold the
// platform parts.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::kvpeer {

// How the line that removeLitter returns begins.
inline constexpr std::string_view kLitterRemoved =
    "removed what KvPeers that no longer run left behind:";

// Removes what KvPeers that no longer run left; `reportNames` are this run's report files.
// Returns the line that says what was removed, nullopt when nothing was. Never throws.
std::optional<std::string> removeLitter(const std::vector<boost::filesystem::path>& reportNames);

// The lock of a run, on the lock file of `instance` (lockFileName, beside the segments): taken
// before the run makes anything that could be left behind and released after all of it is
// gone, so that while the file can be locked by no one else its owner surely runs. The file is
// created exclusively, locked, then written to: an empty one may be between the two, and is
// never taken for abandoned. Not inherited by the runner or its tasks.
class RunLock {
  public:
    // Throws std::runtime_error "cannot create the lock file PATH".
    explicit RunLock(const std::string& instance);
    // Removes the file and releases the lock. Never throws.
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

  private:
    boost::filesystem::path file;
    std::intptr_t handle;
};

// --- Platform parts ---

// The names of the shared-memory segments there are, and of what lies beside them (without a
// folder).
std::vector<std::string> segmentNames();
// The file behind the segment `name`, for its owner (and where a lock file beside it is).
boost::filesystem::path segmentFile(const std::string& name);
// Whether `path` (not followed when a link) belongs to the user KvPeer runs as.
bool ownedByMe(const boost::filesystem::path& path) noexcept;
// Whether a process with that id runs (one that cannot be asked counts as running).
bool processRunning(unsigned long pid) noexcept;
// When the lock file `file` is written and no process holds its lock, takes the lock, calls
// `removeHeld` holding it and then removes the file; returns whether it did. Never throws (nor
// passes on what `removeHeld` throws).
bool removeAbandoned(const boost::filesystem::path& file,
                     const std::function<void()>& removeHeld) noexcept;

}  // namespace kv::kvpeer
