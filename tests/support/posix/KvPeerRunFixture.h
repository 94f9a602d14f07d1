#pragma once
// A fixture for tests that run KvPeer on a profile KvProfile.xml in a folder of their own, with a
// TMPDIR of their own for its run folders and an instance name of their own (POSIX).

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "support/KvPeerSupport.h"
#include "support/TestSupport.h"
#include "support/posix/PrivateTmpdir.h"

namespace kv::test {

class KvPeerRunFixture : public ::testing::Test {
  protected:
    explicit KvPeerRunFixture(const std::string& instanceTag)
        : instance(uniqueInstanceName(instanceTag)) {
        fs::create_directory(dir / "out");
    }

    // KvPeer's arguments: the instance, no status line, `args`, then the profile.
    std::vector<std::string> peerArgs(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--instance", instance, "--no-status"});
        args.push_back("KvProfile.xml");
        return args;
    }

    ProcessResult runPeer(const std::vector<std::string>& args) {
        return runProgram(programPath("KvPeer"), peerArgs(args), dir.path());
    }

    TempDir dir;
    PrivateTmpdir tmp{dir / "tmp"};
    std::string instance;
};

}  // namespace kv::test
