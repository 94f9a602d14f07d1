/*
 * Tells a request for help from a profile path and builds the help text. The exit code list is
 * generated from kFailureStages, which runProgram's failure reports also use, so the two cannot
 * drift apart.
 */
#include "app/Usage.h"

#include <boost/filesystem/operations.hpp>
#include <string_view>

#include "app/FailureStages.h"
#include "platform/ChildProcess.h"
#include "platform/PathText.h"

namespace kv {

namespace fs = boost::filesystem;

bool asksForUsage(int argc, char** argv) {
    // argc counts the program name too: `--help NAME` gives 3 and is a run.
    if (argc != 2) return false;
    const std::string_view word = argv[1];
    if (word != "--help" && word != "--version") return false;
    // Anything at that name, a dangling link or a folder too, is the profile as before; so is a
    // name whose status cannot be read.
    boost::system::error_code error;
    // Unlike status, symlink_status does not follow a link, so a dangling one counts as present.
    // Passing `error` turns a failed look into another type instead of an exception.
    return fs::symlink_status(platform::argumentPath(1, argv), error).type() == fs::file_not_found;
}

std::string usageText() {
    std::string stages;
    for (const FailureStage& failure : kFailureStages) {
        // The dots stand for the detail report() appends, as in "general error: ..."; Unexpected's
        // prefix has its own.
        stages += "  " + std::to_string(platform::exitCodeAsSeen(failure.code)) + "  " +
                  failure.prefix + (failure.stage == Stage::Unexpected ? "" : "...") + "\n";
    }
    // Both KV_ macros must be string literals, as they are joined with their neighbours at compile
    // time.
    return "Usage: KvTaskRunner [PROFILE [INSTANCE]]\n\nKvTaskRunner " KV_VERSION
           R"( runs the tasks of the XML profile PROFILE (default
KvProfile.xml in the current directory) as parallel child processes, all at once, in the
project's working directory; each task's standard output goes to the file OUTPUTDIR/ID +
SUFFIX.

INSTANCE names the two shared-memory segments that a controlling process (the peer) has
created: the runner reports every ended task through INSTANCE-KvTaskRunner and copies the
peer's text from INSTANCE-OutputSharedBuffer to its standard output; after a successful run it
starts KvTestWait.exe from its own folder and waits for it. KvPeer is such a peer: `KvPeer
PROFILE` runs a profile from the shell.

Exit code: the number of failed tasks, or, after one line on standard output, a failure of the
runner's own:
)" + stages +
           R"(
--help or --version as the only argument, when no file of that name exists, prints this text.
The README is )" KV_README_PLACE ".\n";
}

}  // namespace kv
