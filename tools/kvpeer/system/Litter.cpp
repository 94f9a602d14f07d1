/*
 * Clears away what ended runs left, in an order that matters. The lock files come first: each
 * abandoned one goes with its segments, and the PIDs named by the others are collected. Those PIDs
 * then shield aside report files and run folders, which are matched by name and removed only when
 * their owner is gone. If the lock files cannot all be examined, the later two stages remove
 * nothing. The counts of the three stages make up the returned line.
 */
#include "tools/kvpeer/system/Litter.h"

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <exception>
#include <set>

#include "segments/SegmentName.h"
#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// The segments of the instances whose lock files are abandoned go with those files. Returns
// the PIDs named by the lock files that may still be held (in this PID namespace or another),
// nullopt when the lock files could not all be looked at.
std::optional<std::set<unsigned long>> removeAbandonedRuns(std::size_t& segments) {
    std::set<unsigned long> holders;
    try {
        for (const std::string& name : segmentNames()) {
            const auto instance = parseLockFileName(name);
            if (!instance) continue;
            // Handed to removeAbandoned, which calls it while holding the lock, so no segment goes
            // while an owner still holds its lock file.
            const auto removeSegments = [&] {
                for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
                    const std::string segment = segmentName(*instance, suffix);
                    if (ownedByMe(segmentFile(segment)) &&
                        boost::interprocess::shared_memory_object::remove(segment.c_str())) {
                        // Counted through the reference, so segments already removed are still
                        // reported when a later exception makes the result nullopt.
                        ++segments;
                    }
                }
            };
            const fs::path file = segmentFile(name);
            // Another user's lock file is left alone, yet its PID is still recorded as a possible
            // holder.
            if (!ownedByMe(file) || !removeAbandoned(file, removeSegments)) {
                holders.insert(parseInstanceName(*instance)->pid);
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return holders;
}

bool leftByTheDead(const fs::path& path, const NameOwner& owner,
                   const std::set<unsigned long>& holders) {
    // All four conditions must hold. This run's own names are ruled out first, and a PID among the
    // holders protects the path even when no such process runs here.
    return owner != NameOwner::self() && holders.count(owner.pid) == 0 &&
           !processRunning(owner.pid) && ownedByMe(path);
}

}  // namespace

std::optional<std::string> removeLitter(const std::vector<fs::path>& reportNames) {
    std::size_t segments = 0;
    std::size_t parts = 0;
    std::size_t folders = 0;
    // Without the lock files' word, no aside file or run folder is surely its owner's no more.
    const auto holders = removeAbandonedRuns(segments);
    boost::system::error_code ec;
    for (const fs::path& report : reportNames) {
        if (!holders) break;
        const fs::path folder = report.has_parent_path() ? report.parent_path() : fs::path(".");
        const std::string reportName = report.filename().string();
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = parseAsideName(it->path().filename().string(), reportName);
            if (owner && leftByTheDead(it->path(), *owner, *holders) && fs::remove(it->path(), ec))
                ++parts;
        }
    }
    const fs::path temp = fs::temp_directory_path(ec);
    for (fs::directory_iterator it(temp, ec), end; holders && !ec && it != end; it.increment(ec)) {
        const auto owner = parseRunFolderName(it->path().filename().string());
        // Kept apart from ec, so that a folder that cannot be removed does not end the scan of the
        // others.
        boost::system::error_code removeError;
        // The count alone does not prove success: a folder is counted only if something was
        // removed and no error came up.
        if (owner && leftByTheDead(it->path(), *owner, *holders) &&
            fs::remove_all(it->path(), removeError) != 0 && !removeError) {
            ++folders;
        }
    }
    if (segments + parts + folders == 0) return std::nullopt;
    std::string line(kLitterRemoved);
    // The first entry follows a blank, later ones a comma. With 2 segments, no report files and 1
    // folder, the folder comes after ", ".
    std::string sep = " ";
    if (segments != 0) line += sep + plural(segments, "segment"), sep = ", ";
    if (parts != 0) line += sep + plural(parts, "unfinished report file"), sep = ", ";
    if (folders != 0) line += sep + plural(folders, "run folder");
    return line;
}

}  // namespace kv::kvpeer
