// What KvPeer refuses on Windows: --slurm, which needs POSIX signals and srun.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kv::test {
namespace {

TEST(KvPeerWindows, SlurmIsRefusedAsABadCommandLine) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--slurm"}, {"--slurm=--partition=ci", "KvProfile.xml"}}) {
        SCOPED_TRACE(args.front());
        const ProcessResult r = runProgram(programPath("KvPeer"), args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.err, "KvPeer: option '--slurm' is available on POSIX systems only"))
            << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was run";
}

}  // namespace
}  // namespace kv::test
