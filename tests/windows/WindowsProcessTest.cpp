// What a task's process does on Windows where POSIX has signals and descriptors: a crash ends
// it with the exception code, destruction terminates it with exit code 1, its standard input and
// error cannot be used, a hard link at its output name is not written through, an end with the
// still-active code 259 is still seen, and a failed start names the system's error.

#include <gtest/gtest.h>
#include <windows.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ChildProcess.h"
#include "runner/TaskLaunch.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::StreamTarget;

// A handle of the test's own on a process, so that its end can be read after the ChildProcess
// that started it is gone.
class ProcessHandle {
  public:
    explicit ProcessHandle(DWORD pid)
        : handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
    ~ProcessHandle() {
        if (handle != nullptr) CloseHandle(handle);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool valid() const { return handle != nullptr; }
    bool ended() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
    DWORD exitCode() const {
        DWORD code = 0;
        return GetExitCodeProcess(handle, &code) ? code : 0xffffffff;
    }

  private:
    HANDLE handle;
};

TEST(WindowsTask, ACrashEndsWithTheExceptionCode) {
    TempDir dir;
    // Negative as a signed status, so the run counts it as a failure.
    EXPECT_EQ(runToEnd(helperLine("--crash"), dir.path()),
              static_cast<int>(EXCEPTION_ACCESS_VIOLATION));
}

TEST(WindowsTask, DestroyingARunningChildTerminatesItWithExitCodeOne) {
    TempDir dir;
    const fs::path pidFile = dir / "pid";
    std::unique_ptr<ProcessHandle> process;
    {
        ChildProcess child(helperLine("--pid=" + pidFile.string() + " --sleep=120000"), dir.path(),
                           StreamTarget::file(dir / "out"));
        ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile) && !readFile(pidFile).empty(); }));
        process =
            std::make_unique<ProcessHandle>(static_cast<DWORD>(std::stoul(readFile(pidFile))));
        ASSERT_TRUE(process->valid());
        std::error_code ec;
        ASSERT_TRUE(child.running(ec));
    }
    // Gone by the time the destructor returns: its output file can be removed at once.
    EXPECT_TRUE(process->ended());
    EXPECT_EQ(process->exitCode(), 1U);
    EXPECT_TRUE(fs::remove(dir / "out"));
}

TEST(WindowsTask, StandardInputAndErrorCannotBeUsed) {
    TempDir dir;
    const fs::path report = dir / "stdio";
    EXPECT_EQ(runToEnd(helperLine("--stdio=" + report.string()), dir.path(),
                       StreamTarget::file(dir / "out")),
              0);
    EXPECT_EQ(readFile(report), "stdin read: error\nstderr write: error\n");
    EXPECT_EQ(readFile(dir / "out"), "");
}

// A hard link needs no privilege on Windows, so another user may plant one at an output name.
TEST(WindowsTask, AHardLinkAtTheOutputNameIsNotWrittenThrough) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "out");
    const fs::path victim = dir / "elsewhere" / "victim";
    writeFile(victim, "precious\n");
    const fs::path output = dir / "out" / "build.log";
    ASSERT_TRUE(CreateHardLinkW(output.c_str(), victim.c_str(), nullptr));
    EXPECT_EQ(runToEnd(helperLine("--out=leaked --exit=4"), dir.path(), StreamTarget::file(output)),
              4);
    EXPECT_EQ(readFile(victim), "precious\n");
}

TEST(WindowsTask, ABareNameIsFoundByTheSystemsSearch) {
    TempDir dir;
    ASSERT_FALSE(fs::exists(fs::current_path() / "cmd.exe"));
    EXPECT_EQ(runToEnd("cmd /c exit 7", dir.path()), 7);
}

TEST(WindowsTask, AnEndWithTheStillActiveCodeIsSeen) {
    TempDir dir;
    ChildProcess child(helperLine("--exit=259"), dir.path(), StreamTarget::nullDevice());
    std::error_code ec;
    EXPECT_TRUE(waitFor([&] { return !child.running(ec) || ec; }));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(child.exitStatus(), 259);
    EXPECT_FALSE(child.running(ec));
    EXPECT_FALSE(ec);
}

TEST(WindowsTask, AnEndRightAfterTheStatusQueryKeepsItsExitCode) {
    // Queried without pause, some of these processes end between the exit-code query and the
    // check of whether the process has ended: their code must still be theirs, not 259.
    TempDir dir;
    std::vector<ChildProcess> children;
    for (int i = 0; i < 24; ++i) {
        children.emplace_back(helperLine("--exit=0"), dir.path(), StreamTarget::nullDevice());
    }
    std::error_code ec;
    bool anyRunning = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (anyRunning && !ec && std::chrono::steady_clock::now() < deadline) {
        anyRunning = false;
        for (ChildProcess& child : children) anyRunning = child.running(ec) || anyRunning;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(anyRunning) << "the helpers did not end within two minutes";
    for (const ChildProcess& child : children) EXPECT_EQ(child.exitStatus(), 0);
}

// Whole profiles through KvTaskRunner.
class WindowsRunner : public ::testing::Test {
  protected:
    WindowsRunner() {
        fs::create_directories(dir / "work");
        fs::copy_file(programPath("kvh_task"), dir / "kvh_task.exe");
        writeFile(dir / "not-a-program", "");
        writeFile(dir / "a-file", "");
    }

    ProcessResult runProfile(const std::string& project) {
        writeFile(dir / "profile.xml",
                  "<BuildSet><Environments><Environment><Tools>"
                  "<Tool Name=\"task\" Path=\"kvh_task.exe\"/>"
                  "<Tool Name=\"bad\" Path=\"not-a-program\"/>"
                  "</Tools></Environment></Environments>" +
                      project + "</BuildSet>");
        return runProgram(programPath("KvTaskRunner"), {"profile.xml"}, dir.path());
    }

    TempDir dir;
};

TEST_F(WindowsRunner, TasksEndingWithTheStillActiveCodeOrACrashAreCounted) {
    const ProcessResult r = runProfile(
        R"(<Project WorkingDir="work">
             <Task Tool="task" Id="a" Caption="c" Params="--exit=259"/>
             <Task Tool="task" Id="b" Caption="c" Params="--crash"/>
             <Task Tool="task" Id="c" Caption="c" Params="--exit=0"/>
           </Project>)");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.out, "");
}

TEST_F(WindowsRunner, ATaskThatCannotStartNamesTheSystemsError) {
    struct Case {
        const char* name;
        std::string project;
        int error;
    };
    const std::vector<Case> cases = {
        {"working directory is a file",
         R"(<Project WorkingDir="a-file"><Task Tool="task" Id="t" Caption="c" Params=""/></Project>)",
         ERROR_DIRECTORY},
        {"tool is not a program",
         R"(<Project WorkingDir="work"><Task Tool="bad" Id="t" Caption="c" Params=""/></Project>)",
         ERROR_BAD_EXE_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = runProfile(c.project);
        EXPECT_EQ(r.exitCode, -3);
        EXPECT_EQ(r.out, failurePrefix(Stage::TaskRun) + " CreateProcess failed: " +
                             std::system_category().message(c.error) + "\n");
    }
}

}  // namespace
}  // namespace kv::test
