// Starting one task: its command line, its output file, and the child process it becomes.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "runner/TaskLaunch.h"
#include "runner/TaskRunner.h"
#include "support/Platform.h"
#include "support/TestSupport.h"

namespace kv::test {
namespace {

using platform::ChildProcess;
using platform::StreamTarget;
using Args = std::vector<std::string>;

// Follows a task from its parts to a running process: composeTaskCommandLine joins executable,
// params and caption into one line, splitCommandLine takes such a line apart, and ChildProcess
// starts it in a given directory with its output sent to a StreamTarget. The tests that start
// processes mostly run the helper kvh_task, whose options make it record its arguments, exit with
// a code, wait for a file or print a text. The last tests go through TaskRunner instead, which
// derives the output file from its directory, the task id and a suffix. Pure string and path rules
// are checked from tables.
struct ComposeCase {
    std::string executable;
    std::string params;
    std::string caption;
    std::string line;
};

TEST(TaskCommandLine, ComposedFromExecutableParamsAndQuotedCaption) {
    const std::vector<ComposeCase> cases = {
        {R"(C:\tools\cc.exe)", "-c a.c", R"(Build "a")", R"(C:\tools\cc.exe -c a.c "Build \"a\"")"},
        {"/tools/cc", "", "x", R"(/tools/cc  "x")"},
        {"/tools/cc", "-c", "", R"(/tools/cc -c "")"},
        {"/tools/cc", "", R"(C:\out)", R"(/tools/cc  "C:\out")"},
        {"/tools/cc", "", R"(C:\out\)", R"(/tools/cc  "C:\out\\")"},
        {"/tools/cc", R"("a b" \"c)", "cap", R"(/tools/cc "a b" \"c "cap")"},
        // An executable that could be read as a shorter path is quoted.
        {R"(C:\Program Files\cc.exe)", "-v", "c", R"("C:\Program Files\cc.exe" -v "c")"},
        {"/opt/my\ttools/cc", "-v", "c", "\"/opt/my\ttools/cc\" -v \"c\""},
    };
    for (const ComposeCase& c : cases) {
        EXPECT_EQ(composeTaskCommandLine(c.executable, c.params, c.caption), c.line)
            << c.executable << " | " << c.params << " | " << c.caption;
    }
}

// Composing and splitting must agree, or a task would see other arguments than the profile gave.
// Quoted empty params count as an argument: "" x gives an empty string and then x, and an empty
// caption still gives a last, empty argument.
TEST(TaskCommandLine, SplitsIntoExecutableParamsAndCaption) {
    struct Case {
        std::string executable;
        std::string params;
        std::string caption;
        Args args;
    };
    const std::vector<Case> cases = {
        {"/tools/cc", "", R"(Build "a")", {"/tools/cc", R"(Build "a")"}},
        {"/tools/cc", "-c a.c", R"(C:\out\)", {"/tools/cc", "-c", "a.c", R"(C:\out\)"}},
        {"/opt/my tools/cc", R"("" x)", "", {"/opt/my tools/cc", "", "x", ""}},
        {R"(C:\tools\cc.exe)", "", R"(\\"\)", {R"(C:\tools\cc.exe)", R"(\\"\)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitCommandLine(composeTaskCommandLine(c.executable, c.params, c.caption)),
                  c.args)
            << c.executable << " | " << c.params << " | " << c.caption;
    }
}

struct OutputFileCase {
    std::string outputDir;
    std::string id;
    std::string suffix;
    std::string path;
};

// A separator is added only where the directory does not already end in one. A bare C: gets none,
// because C:\t1.log would name the drive's root instead of its current directory.
const std::vector<OutputFileCase> kWindowsOutputFileCases = {
    {R"(C:\out)", "t1", ".log", R"(C:\out\t1.log)"},
    {R"(C:\out\)", "t1", ".log", R"(C:\out\t1.log)"},
    {"C:/out/", "t1", ".log", "C:/out/t1.log"},
    {"C:", "t1", ".log", "C:t1.log"},
    {"", "t1", ".log", "t1.log"},
    {R"(C:\out)", "", ".log", R"(C:\out\.log)"},
};
// Id and suffix are joined as they are, so an empty id leaves .log and an empty suffix leaves
// plain t1.
const std::vector<OutputFileCase> kPosixOutputFileCases = {
    {"/out", "t1", ".log", "/out/t1.log"}, {"/out/", "t1", ".log", "/out/t1.log"},
    {"", "t1", ".log", "t1.log"},          {"out", "t1", ".txt", "out/t1.txt"},
    {"/out", "", ".log", "/out/.log"},     {"/out", "t1", "", "/out/t1"},
};

TEST(TaskOutputFile, NamedByIdAndSuffixInTheOutputDirectory) {
    // Both tables are const objects of one type, so the loop walks the chosen table itself and not
    // a copy.
    for (const OutputFileCase& c : kWindows ? kWindowsOutputFileCases : kPosixOutputFileCases) {
        EXPECT_EQ(outputFilePath(c.outputDir, c.id, c.suffix).string(), c.path)
            << c.outputDir << " | " << c.id << " | " << c.suffix;
    }
}

// What a helper's --record file holds: its current directory, then its arguments.
struct Recorded {
    std::string cwd;
    Args argv;
};

// A record without fields gives a default Recorded, which also keeps front() and begin() + 1 off
// an empty vector. The program name stays in argv as its first entry.
Recorded readRecord(const fs::path& file) {
    const Args parts = nulFields(file);
    if (parts.empty()) return {};
    return {parts.front(), Args(parts.begin() + 1, parts.end())};
}

TEST(TaskLaunch, TheTaskReceivesItsArgumentsAsComposed) {
    struct Case {
        std::string params;
        std::string caption;
        Args args;  // after the --record argument
    };
    const std::vector<Case> cases = {
        {"-c a.c", R"(Build "a")", {"-c", "a.c", R"(Build "a")"}},
        {R"("two words" x)", R"(C:\out)", {"two words", "x", R"(C:\out)"}},
        {"", R"(C:\out\)", {R"(C:\out\)"}},
        {"", R"(a\\"b\)", {R"(a\\"b\)"}},
        {"", "", {""}},
        {R"("" a\"b "c d")", "tab\there and blank", {"", R"(a"b)", "c d", "tab\there and blank"}},
        {R"(\\server\share\ "q\\")", R"("")", {R"(\\server\share\)", R"(q\)", R"("")"}},
    };
    TempDir dir;
    const fs::path record = dir / "record";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params + " | " + c.caption);
        const std::string params =
            "--record=" + record.string() + (c.params.empty() ? "" : " ") + c.params;
        // A failed run must stop the test here, since the record of the previous case would still
        // be in the file and could be read as this one's.
        ASSERT_EQ(runToEnd(helperLine(params, c.caption), dir.path()), 0);
        Args expected = {programPath("kvh_task").string(), "--record=" + record.string()};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(readRecord(record).argv, expected);
    }
}

TEST(TaskLaunch, AnExecutablePathWithBlanksRunsThatProgram) {
    TempDir dir;
    const fs::path folder = dir / "my tools";
    fs::create_directories(folder);
    // The copy keeps the original's extension, so that it is still an executable name on Windows,
    // and has a blank in its own name as well as in its folder's.
    const fs::path exe = folder / ("kvh task" + programPath("kvh_task").extension().string());
    fs::copy_file(programPath("kvh_task"), exe);
    // A shorter path that the unquoted line would name first.
    writeFile(dir / "my", "not a program");
    const fs::path record = dir / "record";
    ChildProcess child(composeTaskCommandLine(exe, "--record=" + record.string(), "cap"),
                       dir.path(), StreamTarget::nullDevice());
    child.wait();
    EXPECT_EQ(child.exitStatus(), 0);
    // The first argument is the whole path without the quotes that the command line needed around
    // it.
    EXPECT_EQ(readRecord(record).argv, (Args{exe.string(), "--record=" + record.string(), "cap"}));
}

TEST(TaskLaunch, ExitStatusIsTheExitCode) {
    TempDir dir;
    // POSIX keeps only the low eight bits of an exit code, so 259 arrives there as 3, while
    // Windows passes it whole; exitCodeAsSeen supplies the value to compare with.
    for (const int code : {0, 1, 2, 255, 259}) {
        EXPECT_EQ(runToEnd(helperLine("--exit=" + std::to_string(code)), dir.path()),
                  exitCodeAsSeen(code))
            << code;
    }
}

TEST(TaskLaunch, StatusIsStillActiveUntilTheEndIsSeen) {
    TempDir dir;
    const fs::path go = dir / "go";
    // The helper cannot end before the file exists, so the checks up to writeFile meet a live
    // process without depending on timing.
    ChildProcess child(helperLine("--waitfile=" + go.string() + " --exit=4"), dir.path(),
                       StreamTarget::nullDevice());
    std::error_code ec;
    EXPECT_TRUE(child.valid());
    EXPECT_TRUE(child.running(ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(child.exitStatus(), platform::kStillActive);

    writeFile(go, "");
    // The error is tested after running() has set it, and ends the wait at once, so that a failed
    // query shows up as its message below and not as a timeout.
    EXPECT_TRUE(waitFor([&] { return !child.running(ec) || ec; }));
    EXPECT_FALSE(ec) << ec.message();
    // Polling alone is enough to make the exit code available; wait() has not been called yet.
    EXPECT_EQ(child.exitStatus(), 4);
    // Seen once, the end stays seen.
    EXPECT_FALSE(child.running(ec));
    EXPECT_FALSE(ec);
    // Waiting after the end was already seen must return and leave the status as it was.
    child.wait();
    EXPECT_EQ(child.exitStatus(), 4);
    EXPECT_TRUE(child.valid());
}

TEST(TaskLaunch, AnEmptyChildHasNoProcess) {
    ChildProcess child;
    std::error_code ec;
    EXPECT_FALSE(child.valid());
    // A false result alone does not mean that a process has ended: here it comes with an error,
    // which callers have to check too.
    EXPECT_FALSE(child.running(ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(child.exitStatus(), platform::kStillActive);
    EXPECT_THROW(child.wait(), boost::process::process_error);
}

// The system's codes for the start failures below.
// Windows: ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY.
constexpr int kProgramMissing = kWindows ? 2 : ENOENT;
// POSIX refuses to execute a file without execute permission with EACCES, whatever its first line
// says.
constexpr int kNotAProgram = kWindows ? 193 : EACCES;
constexpr int kStartDirMissing = kWindows ? 267 : ENOENT;
// Windows gives one code for both bad start directories, while POSIX tells a missing one from a
// file.
constexpr int kStartDirIsAFile = kWindows ? 267 : ENOTDIR;

TEST(TaskLaunch, StartFailuresCarryTheSystemError) {
    TempDir dir;
    writeFile(dir / "not-a-program", "#!/bin/sh\n");
    writeFile(dir / "a-file", "");
    struct Case {
        const char* name;
        std::string line;
        fs::path startDir;
        int error;
    };
    // Each case breaks one thing only: the first two have a good start directory, the last two a
    // good program.
    const std::vector<Case> cases = {
        {"missing program", composeTaskCommandLine(dir / "missing", "", "c"), dir.path(),
         kProgramMissing},
        {"not a program", composeTaskCommandLine(dir / "not-a-program", "", "c"), dir.path(),
         kNotAProgram},
        {"missing start directory", helperLine(""), dir / "missing", kStartDirMissing},
        {"start directory is a file", helperLine(""), dir / "a-file", kStartDirIsAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Caught by hand instead of with EXPECT_THROW because the code inside the exception
        // matters. Reaching ADD_FAILURE means that the constructor did not throw.
        try {
            ChildProcess child(c.line, c.startDir, StreamTarget::nullDevice());
            ADD_FAILURE() << "started";
        } catch (const boost::process::process_error& e) {
            // Error codes are equal only if value and category both match, so the right number
            // from another category would fail.
            EXPECT_EQ(e.code(), std::error_code(c.error, std::system_category())) << e.what();
        }
    }
}

TEST(TaskLaunch, ARelativeProgramIsTakenAgainstTheCallersDirectory) {
    TempDir dir;
    const fs::path record = dir / "record";
    const fs::path relative = fs::relative(programPath("kvh_task"), fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    // If the relative path also led to a file from the start directory, the run could not show
    // which directory was used.
    ASSERT_FALSE(fs::exists(dir.path() / relative));
    ChildProcess child(composeTaskCommandLine(relative, "--record=" + record.string(), "c"),
                       dir.path(), StreamTarget::nullDevice());
    child.wait();
    EXPECT_EQ(child.exitStatus(), 0);
    const Recorded got = readRecord(record);
    // The helper reports its directory with links resolved, so a temporary directory reached
    // through a link has to be resolved before comparing.
    EXPECT_EQ(got.cwd, fs::canonical(dir.path()).string());
    ASSERT_FALSE(got.argv.empty());
    EXPECT_EQ(got.argv.front(), relative.string());
}

TEST(TaskOutput, StandardOutputGoesToTheFileTruncatedFirst) {
    TempDir dir;
    const fs::path file = dir / "t1.log";
    // The old text is longer than the new one, so any bytes left from it would show after "fresh".
    writeFile(file, "an older and much longer output than the new one\n");
    EXPECT_EQ(runToEnd(helperLine("--out=fresh"), dir.path(), StreamTarget::file(file)), 0);
    EXPECT_EQ(readFile(file), "fresh");
}

TEST(TaskOutput, AFileThatCannotBeOpenedLosesTheOutputWithoutError) {
    TempDir dir;
    const fs::path file = dir / "missing" / "t1.log";
    // Exit code 3 proves that the helper started and ran to its end although its output had
    // nowhere to go.
    EXPECT_EQ(runToEnd(helperLine("--out=lost --exit=3"), dir.path(), StreamTarget::file(file)), 3);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A runner holding one task of the helper program in `dir`.
struct OneTaskRunner {
    // Fills in what every test shares and hands the task over to pendingTasks. The output
    // directory and suffix stay unset, so a test that needs them must set them before run().
    explicit OneTaskRunner(const TempDir& dir, const std::string& params, const std::string& id)
        : runner(nullptr) {
        runner.workingDir = dir.path();
        auto task = std::make_unique<Task>();
        task->executablePath = programPath("kvh_task");
        task->params = params;
        task->id = id;
        task->caption = "cap";
        runner.pendingTasks.push_back(std::move(task));
    }
    TaskRunner runner;
};

TEST(TaskOutput, TheRunnerWritesTheTaskOutputToIdAndSuffix) {
    TempDir dir;
    fs::create_directory(dir / "out");
    OneTaskRunner one(dir, "--out=hello", "t1");
    one.runner.outputDir = dir / "out";
    one.runner.stdoutFilenameSuffix = ".log";
    EXPECT_EQ(one.runner.run(), 0);
    EXPECT_EQ(readFile(dir / "out" / "t1.log"), "hello");
}

TEST(TaskOutput, AnEmptySuffixTouchesNoFile) {
    TempDir dir;
    fs::create_directory(dir / "out");
    // With an empty suffix the joined name would be exactly out/t1, so this file would be
    // overwritten if the runner opened one.
    writeFile(dir / "out" / "t1", "kept");
    OneTaskRunner one(dir, "--out=hello", "t1");
    one.runner.outputDir = dir / "out";
    EXPECT_EQ(one.runner.run(), 0);
    EXPECT_EQ(readFile(dir / "out" / "t1"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST(TaskOutput, AMissingOutputDirectoryLosesTheOutputAndTheTaskRuns) {
    TempDir dir;
    OneTaskRunner one(dir, "--out=hello --exit=6", "t1");
    one.runner.outputDir = dir / "missing";
    one.runner.stdoutFilenameSuffix = ".log";
    // The runner returns how many tasks failed, here 1, while the task's own code 6 stays with its
    // process.
    EXPECT_EQ(one.runner.run(), 1);
    ASSERT_EQ(one.runner.finishedTasks.size(), 1U);
    EXPECT_EQ(one.runner.finishedTasks.front()->process.exitStatus(), 6);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace kv::test
