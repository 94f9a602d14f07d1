#pragma once
// What the tests share: temporary directories, the built programs, unique instance names, and
// running a program as a real process with its output captured.

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/FailureStages.h"
#include "platform/ChildProcess.h"

namespace kv::test {

namespace fs = boost::filesystem;

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const noexcept { return dir; }
    fs::path operator/(const std::string& name) const { return dir / name; }

  private:
    fs::path dir;
};

// The folder that holds the test binary and every program of the build.
fs::path binDir();
// A program of the build by its base name ("KvTaskRunner", "KvTestWait", a helper's name), with
// the platform's executable suffix.
fs::path programPath(const std::string& name);

// An instance name no other test (of this run or a parallel one) uses.
std::string uniqueInstanceName(const std::string& tag);

using platform::exitCodeAsSeen;

// The exit code, as a parent sees it, of a runner that failed at `stage`, and the start of the
// line it printed.
int failureExit(Stage stage);
std::string failurePrefix(Stage stage);

void writeFile(const fs::path& path, const std::string& content);
// The lines of `text`, without their line ends; a last line without one counts too.
std::vector<std::string> lines(const std::string& text);
bool contains(const std::string& text, const std::string& part);
std::string readFile(const fs::path& path);
// The NUL-terminated fields of a file, as kvh_task's --record and the tests' stand-ins write
// them; text after the last NUL is not a field.
std::vector<std::string> nulFields(const fs::path& path);

// The UTF-8 bytes of one code point.
std::string utf8Of(char32_t code);

// Names each case of a parameterised test after its `name` field (letters, digits and '_').
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

// Polls `condition` every 10 ms until it holds or `limit` passes; returns whether it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

struct ProcessResult {
    int exitCode = 0;    // on POSIX the negative signal number for a program killed by one
    std::string out;     // everything the program wrote to standard output (line ends as '\n')
    std::string err;     // everything it wrote to standard error (line ends as '\n')
    std::string rawOut;  // standard output byte for byte, line ends as the program wrote them
    // KvPeer's line about what KvPeers killed outright left behind, kept out of `err`: the suite
    // kills KvPeers while others run in parallel, so any KvPeer run may find and remove such
    // litter, and a test of its standard error would otherwise see another test's line.
    std::string litterLine;
};

// A program started as a real process with its standard output and standard error captured in
// files and its standard input on the null device. The destructor kills it if it still runs.
class StartedProgram {
  public:
    StartedProgram(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool running();
    // The system's process id.
    long id() const noexcept;
    // Waits up to `limit` for the end; a program still running then is killed and the test
    // fails through the returned exit code -999.
    ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // What it has written to standard output so far.
    std::string outputSoFar() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

// kvh_task as a task: its task command line with `params` and `caption`.
std::string helperLine(const std::string& params, const std::string& caption = "c");

// Starts the task command line `line` in `dir` and waits for its end; returns the exit status.
int runToEnd(const std::string& line, const fs::path& dir,
             const platform::StreamTarget& out = platform::StreamTarget::nullDevice());

// Runs a program to its end (at most `limit`) and returns its exit code and output.
ProcessResult runProgram(const fs::path& exe, const std::vector<std::string>& args,
                         const fs::path& cwd,
                         std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace kv::test
