#pragma once
// What the KvPeer tests share: profiles of kvh_task tasks, and whether an instance's segments
// are still there.

#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kv::test {

struct ProfileTaskEntry {
    std::string id;  // empty: never reported
    std::string params;
    std::string caption;
};

// A profile whose tasks all run kvh_task, in the profile's directory, with output files
// OUTPUTDIR/ID.txt.
std::string kvhTaskProfile(const std::vector<ProfileTaskEntry>& tasks,
                           const std::string& outputDir = "out");

struct ShellTask {
    std::string id;
    std::string script;
};
// How a shell task's script reaches /bin/sh.
enum class ScriptPassing {
    File,        // ID.sh, written beside the profile, by name; caption "Runs ID.sh"
    CommandLine  // sh -c "SCRIPT" (a script without '"', '&' and '<'); caption "ID caption"
};
// Writes, in `dir`, a profile KvProfile.xml whose tasks each run /bin/sh on their script, in
// `dir`, with output files out/ID.txt (the folder made afresh). POSIX.
void writeShellProfile(const fs::path& dir, const std::vector<ShellTask>& tasks,
                       ScriptPassing passing = ScriptPassing::File);

// Whether either segment of `instance` exists.
bool anySegmentExists(const std::string& instance);

// A --trace file, which must parse as trace events: how the run ended (from its metadata) and
// the outcome of each task's complete event, by id (each id once).
struct TracedRun {
    std::string end;
    std::map<std::string, std::string> outcomes;
};
TracedRun readTrace(const fs::path& path);

// The rows of the task table in an --html page or in a browser's rendering of it: the outcome of
// each task, by id (each id once).
std::map<std::string, std::string> htmlTaskOutcomes(const std::string& page);
// The report files of a run cut off while "quick" had been reported and "long" was still
// running: the long task is in both as `status` (JSON) and an error of `junitType`, unless its
// runner still reported it while the run was ending; the JSON file ends with the summary.
// The files are r.json, j.xml, t.json (--trace) and r.html (--html) in `dir`; `withoutId`
// tasks had no id.
void expectRecordsOfACutOffRun(const TempDir& dir, const std::string& status,
                               const std::string& junitType, int withoutId);

}  // namespace kv::test
