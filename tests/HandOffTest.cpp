// The hand-off to the wait tool: its command line, and KvTaskRunner copied into a temporary
// directory beside a recording stand-in for "KvTestWait.exe", the peer being this test process.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/HandOff.h"
#include "peer/Peer.h"
#include "platform/CommandLine.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using peer::PeerSegments;
using peer::PutResult;

constexpr std::chrono::seconds kLimit(60);

TEST(WaitToolCommandLine, NamesTheToolAndKeepsTheNameOneArgument) {
    struct Case {
        std::string toolPath;
        std::string name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"/opt/kv/KvTestWait.exe", "build-7",
         R"("/opt/kv/KvTestWait.exe" build-7 "Processing results...")"},
        {"/tmp/a b&c/KvTestWait.exe", "n",
         R"("/tmp/a b&c/KvTestWait.exe" n "Processing results...")"},
        {R"(C:\Run & Go\KvTestWait.exe)", "n",
         R"("C:\Run & Go\KvTestWait.exe" n "Processing results...")"},
        {"/opt/KvTestWait.exe", "", R"("/opt/KvTestWait.exe" "" "Processing results...")"},
        {"/opt/KvTestWait.exe", "two words",
         R"("/opt/KvTestWait.exe" "two words" "Processing results...")"},
        {"/opt/KvTestWait.exe", "tab\there",
         "\"/opt/KvTestWait.exe\" \"tab\there\" \"Processing results...\""},
        {"/opt/KvTestWait.exe", R"(say"hi)",
         R"("/opt/KvTestWait.exe" "say\"hi" "Processing results...")"},
        {"/opt/KvTestWait.exe", R"(back\slash)",
         R"("/opt/KvTestWait.exe" back\slash "Processing results...")"},
    };
    for (const auto& c : cases) {
        const std::string line = waitToolCommandLine(c.toolPath, c.name);
        EXPECT_EQ(line, c.line);
        // What the tool receives once the line is split again.
        EXPECT_EQ(splitCommandLine(line),
                  (std::vector<std::string>{c.toolPath, c.name, "Processing results..."}))
            << line;
    }
}

const std::string kEmptyProfile =
    "<BuildSet><Environments><Environment><Tools/></Environment></Environments>"
    "<Project WorkingDir=\".\"/></BuildSet>";

// One unreported task running `tool` with `params`.
std::string profileWithOneTask(const fs::path& tool, const std::string& params) {
    return "<BuildSet><Environments><Environment><Tools>"
           "<Tool Name=\"exit\" Path=\"" +
           tool.string() +
           "\"/>"
           "</Tools></Environment></Environments>"
           "<Project WorkingDir=\".\">"
           "<Task Tool=\"exit\" Params=\"" +
           params +
           "\" Caption=\"c\" Id=\"\"/>"
           "</Project></BuildSet>";
}

// How the recording wait tool was started, read from the file it leaves beside itself.
struct WaitRecord {
    std::string cwd;
    std::vector<std::string> args;
};

WaitRecord readRecord(const fs::path& file) {
    std::istringstream in(readFile(file));
    WaitRecord record;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cwd=", 0) == 0) record.cwd = line.substr(4);
        if (line.rfind("arg=", 0) == 0) record.args.push_back(line.substr(4));
    }
    return record;
}

// The peer's segments for `name`. The empty name is the same for every test process on the
// machine, so a parallel test that holds it is waited out.
std::unique_ptr<PeerSegments> createPeer(const std::string& name) {
    std::unique_ptr<PeerSegments> peer;
    std::string failure;
    waitFor([&] {
        try {
            peer = std::make_unique<PeerSegments>(name);
            return true;
        } catch (const std::runtime_error& e) {
            failure = e.what();
            return false;
        }
    });
    if (!peer) throw std::runtime_error(failure);
    return peer;
}

// KvTaskRunner installed in `install` with, unless told otherwise, the recording tool as
// "KvTestWait.exe" beside it.
class HandOff : public ::testing::Test {
  protected:
    void install(const std::string& dirName, bool withTool = true) {
        installDir = tmp / dirName;
        fs::create_directories(installDir);
        fs::copy_file(programPath("KvTaskRunner"),
                      installDir / programPath("KvTaskRunner").filename());
        if (withTool) {
            fs::copy_file(programPath("kvh_recording_wait"), installDir / "KvTestWait.exe");
        }
    }

    // Runs the installed runner from another directory, so that the tool's current directory
    // can only be the runner's own because the hand-off chose it. The peer's last block is put
    // up front: nothing but relayed text and failure lines reaches standard output.
    ProcessResult run(const std::string& name, const std::string& profile,
                      const std::string& relayed = "relayed") {
        writeFile(installDir / "KvProfile.xml", profile);
        auto peer = createPeer(name);
        EXPECT_EQ(peer->putText(relayed, true, kLimit), PutResult::delivered);
        const ProcessResult r =
            runProgram(installDir / programPath("KvTaskRunner").filename(),
                       {(installDir / "KvProfile.xml").string(), name}, callerDir.path());
        EXPECT_EQ(readerClosedByte(*peer), 1);
        return r;
    }

    fs::path record() const { return installDir / "wait-record.txt"; }

    TempDir tmp;
    TempDir callerDir;
    fs::path installDir;
};

TEST_F(HandOff, ToolGetsTheNameAndTheTextAsTwoArgumentsInTheRunnersDirectory) {
    struct Case {
        const char* dirName;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"plain", uniqueInstanceName("handoff")},
        {"with blank & ampersand", uniqueInstanceName("handoff")},
        {"empty-name", ""},
        {"blank-name", uniqueInstanceName("hand off with blanks")},
    };
    for (const auto& c : cases) {
        install(c.dirName);
        const ProcessResult r = run(c.name, kEmptyProfile);
        EXPECT_EQ(r.exitCode, 0) << c.dirName << ": " << r.out;
        EXPECT_EQ(r.out, "relayed") << c.dirName;
        ASSERT_TRUE(fs::exists(record())) << c.dirName << ": the tool did not run";
        const WaitRecord rec = readRecord(record());
        EXPECT_EQ(rec.args, (std::vector<std::string>{c.name, "Processing results..."}))
            << c.dirName;
        EXPECT_TRUE(fs::equivalent(fs::path(rec.cwd), installDir)) << rec.cwd;
    }
}

TEST_F(HandOff, ToolsExitCodeLeavesTheRunsResult) {
    install("exit three");
    writeFile(installDir / "wait-exit-code.txt", "3");
    for (const std::string& taskExit : {std::string("0"), std::string("1")}) {
        fs::remove(record());
        const ProcessResult r =
            run(uniqueInstanceName("handoff-exit"),
                profileWithOneTask(programPath("kvh_task"), "--exit=" + taskExit));
        EXPECT_EQ(r.exitCode, std::stoi(taskExit)) << r.out;
        EXPECT_EQ(r.out, "relayed");
        EXPECT_TRUE(fs::exists(record())) << "the tool ran";
    }
}

// The runner waits for the tool's end itself, not by looking now and then: it ends soon after
// the tool. The bound only catches a wait that misses the end; bench_handoff gives the figure.
TEST_F(HandOff, TheToolsEndIsSeenAtOnce) {
    install("seen at once");
    const ProcessResult r = run(uniqueInstanceName("handoff-end"), kEmptyProfile);
    const auto runnerGone = std::chrono::steady_clock::now();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::chrono::steady_clock::time_point toolEnded(
        std::chrono::nanoseconds(std::stoll(readFile(installDir / "wait-ended.txt"))));
    const auto seenAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(runnerGone - toolEnded);
    EXPECT_GE(seenAfter.count(), 0);
    EXPECT_LT(seenAfter, std::chrono::seconds(3)) << seenAfter.count() << " ms";
}

TEST_F(HandOff, MissingToolIsAWaitError) {
    install("no tool", false);
    const std::string name = uniqueInstanceName("handoff-missing");
    writeFile(installDir / "KvProfile.xml", kEmptyProfile);
    auto peer = createPeer(name);
    // No last block: the relay is stopped by its destruction, so only the failure line shows.
    const ProcessResult r = runProgram(installDir / programPath("KvTaskRunner").filename(),
                                       {"KvProfile.xml", name}, installDir);
    EXPECT_EQ(r.exitCode, failureExit(Stage::HandOff));
    EXPECT_EQ(r.out.rfind(failurePrefix(Stage::HandOff), 0), 0u) << r.out;
    EXPECT_GT(r.out.size(), std::string(failurePrefix(Stage::HandOff) + "\n").size()) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    EXPECT_EQ(readerClosedByte(*peer), 1);
}

TEST_F(HandOff, FailedRunStartsNoTool) {
    install("failed run");
    // A tool file that exists but cannot be executed: the run fails starting it.
    writeFile(installDir / "bad.exe", "not a program");
    const std::string name = uniqueInstanceName("handoff-failed");
    writeFile(installDir / "KvProfile.xml", profileWithOneTask(installDir / "bad.exe", ""));
    auto peer = createPeer(name);
    const ProcessResult r = runProgram(installDir / programPath("KvTaskRunner").filename(),
                                       {"KvProfile.xml", name}, installDir);
    EXPECT_EQ(r.exitCode, failureExit(Stage::TaskRun));
    EXPECT_EQ(r.out.rfind(failurePrefix(Stage::TaskRun), 0), 0u) << r.out;
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace kv::test
