// The relay's threads on POSIX, where the helper can make their creation fail.

#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <string>

#include "segments/SegmentName.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

TEST(RelayThreadStart, FailureLeavesNothingRunning) {
    // The helper fails thread creation for the reader, then for the writer once the reader
    // runs; a reader left running when the constructor throws would abort it.
    const std::string name = uniqueInstanceName("relay-threads");
    TempDir dir;
    const ProcessResult r = runProgram(programPath("kvh_relay_thread_fail"), {name}, dir.path());
    for (const std::string& segment : {name, name + "-2"}) {
        for (const char* suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
            boost::interprocess::shared_memory_object::remove(segmentName(segment, suffix).c_str());
        }
    }
    EXPECT_EQ(r.out, "reader: ok\nwriter: ok\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace kv::test
