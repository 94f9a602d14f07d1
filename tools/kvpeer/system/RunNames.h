#pragma once
// The names KvPeer gives what it makes for a run, made and read back here alone, so that the
// next run can tell what a KvPeer killed outright left behind (Litter.h) and so that a change
// of what a name carries is a change of this file:
//   instance     KvPeer-PID-RANDOM          RANDOM: hex digits; its segments add the suffixes of
//                                           segments/SegmentName.h
//   run folder   KvPeer-run-PID-RANDOM      RANDOM: 6 letters or digits, filled in by the call
//                                           that makes the folder
//   aside file   .NAME.PID-RANDOM.part      beside the report file NAME; RANDOM: 8 hex digits
//   lock file    INSTANCE-KvPeer.lock       beside the segments; INSTANCE: an instance name as
//                                           above, whose run holds the file's lock (Litter.h)
//   kept report  STEM.kvpeer[-N].EXT        a report whose name came to hold something else
//                                           during the run; the user's to keep, never litter
// A parse takes only a name of exactly that form; any other name (an instance named with
// --instance, another program's file) is not KvPeer's. The PID a name carries says who made
// it, not that it is gone: it may be another PID namespace's, or be written by a user.

#include <optional>
#include <string>
#include <string_view>

namespace kv::kvpeer {

// The process a name says made it.
struct NameOwner {
    unsigned long pid = 0;

    // This process.
    static NameOwner self();
    bool operator==(const NameOwner& other) const noexcept { return pid == other.pid; }
    bool operator!=(const NameOwner& other) const noexcept { return !(*this == other); }
};

// A fresh instance name of `owner`.
std::string makeInstanceName(const NameOwner& owner = NameOwner::self());
std::optional<NameOwner> parseInstanceName(std::string_view name);
// The owner of a segment (an instance name and a segment suffix) of an instance KvPeer named.
std::optional<NameOwner> parseSegmentName(std::string_view name);

// The run folder's name with its random part as `placeholder`s, for the call that makes the
// folder to fill in: 'X' for mkdtemp, '%' for boost::filesystem::unique_path.
std::string runFolderPattern(char placeholder, const NameOwner& owner = NameOwner::self());
std::optional<NameOwner> parseRunFolderName(std::string_view name);

// A fresh name for the aside copy of the report file `reportName` (a name without a folder).
std::string makeAsideName(std::string_view reportName, const NameOwner& owner = NameOwner::self());
// The owner of `name` when it is an aside copy of the report file `reportName`.
std::optional<NameOwner> parseAsideName(std::string_view name, std::string_view reportName);

// The name of the lock file of the run that named the instance `instance` (a name without a
// folder, beside the segments).
std::string lockFileName(std::string_view instance);
// The instance, one of a name KvPeer makes, whose lock file `name` is.
std::optional<std::string> parseLockFileName(std::string_view name);

// The `number`th name (from 1) to keep a report under beside the report file `reportName`, when
// that name came to hold something else: "junit.kvpeer.xml", "junit.kvpeer-2.xml"; its
// extension stays last, so that it opens as its kind.
std::string keptReportName(std::string_view reportName, unsigned number);

}  // namespace kv::kvpeer
