// Starting a program from its path and arguments with launch options: the way KvPeer starts the
// runner and the tests start their helpers.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::LaunchOptions;
using platform::StreamTarget;
using Args = std::vector<std::string>;

// Waits first, so the exit status is read only once the child has ended.
int runToEnd(ChildProcess& child) {
    child.wait();
    return child.exitStatus();
}

struct ArgumentCase {
    const char* name;
    Args args;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in failure
// output instead of the struct's raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class LaunchArguments : public ::testing::TestWithParam<ArgumentCase> {};

// Each argument is one argv entry of the program, byte for byte, however it would have to be
// quoted on a command line.
TEST_P(LaunchArguments, ReachTheProgramUnchanged) {
    TempDir dir;
    fs::create_directory(dir / "start here");
    const fs::path record = dir / "record";
    // The record option is itself one of the expected arguments, so the comparison at the end
    // covers it too.
    Args args = {"--record=" + record.string()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    LaunchOptions options;
    options.startDir = dir / "start here";
    ChildProcess child(programPath("kvh_task"), args, options);
    ASSERT_EQ(runToEnd(child), 0);

    const Args parts = nulFields(record);
    // The record holds two fields ahead of the arguments, the first being the start directory. The
    // case "plain" passes three arguments and must yield five fields. This has to be an ASSERT
    // because the lines below index into `parts`.
    ASSERT_EQ(parts.size(), args.size() + 2);
    // Compares the directory entries, not their spelling, so a temporary directory reached through
    // a symbolic link still matches.
    EXPECT_TRUE(fs::equivalent(parts[0], dir / "start here")) << parts[0];
    EXPECT_EQ(Args(parts.begin() + 2, parts.end()), args);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchArguments,
    ::testing::Values(ArgumentCase{"none", {}}, ArgumentCase{"plain", {"one", "two"}},
                      ArgumentCase{"empty", {"", "between", ""}},
                      ArgumentCase{"blanks_and_tabs", {"two words", "tab\there", " lead"}},
                      ArgumentCase{"double_quotes", {"\"", "say \"hi\"", "a\"b"}},
                      ArgumentCase{"backslashes", {"end\\", "two\\\\", "\\\"", "C:\\dir\\"}}),
    CaseName());

TEST(LaunchStreams, EachGoesWhereTheOptionsSay) {
    TempDir dir;
    writeFile(dir / "in", "x");
    LaunchOptions options;
    options.startDir = dir.path();
    options.in = StreamTarget::file(dir / "in");
    options.out = StreamTarget::file(dir / "out");
    options.err = StreamTarget::file(dir / "err");
    // Without truncation on opening, the seven bytes of "written" would be followed by the tail of
    // this text.
    writeFile(dir / "out", "an older and longer output that must not survive");
    ChildProcess child(programPath("kvh_task"),
                       {"--stdio=" + (dir / "report").string(), "--out=written"}, options);
    ASSERT_EQ(runToEnd(child), 0);
    // `rfind` with position 0 tests for a prefix, so whatever the report says after these two
    // lines doesn't matter.
    EXPECT_EQ(readFile(dir / "report").rfind("stdin read: data\nstderr write: ok\n", 0), 0u)
        << readFile(dir / "report");
    EXPECT_EQ(readFile(dir / "out"), "written");
    EXPECT_TRUE(contains(readFile(dir / "err"), "kvh_task writes to standard error"));
}

TEST(LaunchStreams, NullDeviceReadsAsEndOfInputAndTakesWrites) {
    TempDir dir;
    LaunchOptions options;
    options.in = StreamTarget::nullDevice();
    options.err = StreamTarget::nullDevice();
    ChildProcess child(programPath("kvh_task"), {"--stdio=" + (dir / "report").string()}, options);
    ASSERT_EQ(runToEnd(child), 0);
    EXPECT_EQ(readFile(dir / "report").rfind("stdin read: eof\nstderr write: ok\n", 0), 0u)
        << readFile(dir / "report");
}

// The second launch names a program that exists, so only its start directory can make it fail.
// Both errors must come out of the constructor, before there is a child to wait for.
TEST(LaunchFailure, MissingProgramOrStartDirectoryThrows) {
    TempDir dir;
    LaunchOptions intoMissingDir;
    intoMissingDir.startDir = dir / "missing";
    EXPECT_THROW(ChildProcess(dir / "no-such-program", {}, LaunchOptions()),
                 boost::process::process_error);
    EXPECT_THROW(ChildProcess(programPath("kvh_task"), {}, intoMissingDir),
                 boost::process::process_error);
}

}  // namespace
}  // namespace kv::test
