#pragma once
// What the KvPeer tests share: profiles of kvh_task tasks, and whether an instance's segments
// are still there.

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

// Whether either segment of `instance` exists.
bool anySegmentExists(const std::string& instance);

}  // namespace kv::test
