#pragma once
// What a KvPeer killed outright (SIGKILL, TerminateProcess) leaves behind, removed by the next
// KvPeer run of the same user: the segments of the instances KvPeer named itself, its report
// files' aside copies beside this run's report names, the folder of its derived profile under
// the temporary directory, each told by its name (RunNames.h). Only what names a PID that no
// longer runs and belongs to this user is touched; a segment of an instance named with
// --instance (any other name) never is. posix/Litter.cpp and windows/Litter.cpp hold the
// platform parts.

#include <boost/filesystem/path.hpp>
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

// --- Platform parts ---

// The names of the shared-memory segments there are (without a folder).
std::vector<std::string> segmentNames();
// The file behind the segment `name`, for its owner.
boost::filesystem::path segmentFile(const std::string& name);
// Whether `path` (not followed when a link) belongs to the user KvPeer runs as.
bool ownedByMe(const boost::filesystem::path& path) noexcept;
// Whether a process with that id runs (one that cannot be asked counts as running).
bool processRunning(unsigned long pid) noexcept;

}  // namespace kv::kvpeer
