// Differential fuzz target: the runner's loader against KvPeer's reading of the same profile
// bytes. Both must take or refuse the same profiles: KvPeer's first problem must be the one
// whose words the runner gave, a profile KvPeer cannot read one the runner refused with the
// same message, and a profile the runner took must give KvPeer the runner's tasks and
// settings.
//
// Each input is written to one file in a scratch folder, which is also the current directory:
// it holds a tool "tool" and a working directory "work", so that the kept inputs reach the
// tasks.

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>

#include "platform/PathText.h"
#include "profile/ProfileLoader.h"
#include "runner/TaskRunner.h"
#include "tools/kvpeer/profile/ProfileTasks.h"

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void disagree(const char* what, const std::string& runner, const std::string& peer) {
    std::fprintf(stderr, "runner and KvPeer differ: %s\n  runner: %s\n  KvPeer: %s\n", what,
                 runner.c_str(), peer.c_str());
    std::abort();
}

const std::string& profilePath() {
    static const std::string path = (fs::current_path() / "profile.xml").string();
    return path;
}

}  // namespace

// The scratch folder, removed when the fuzzer ends (not when it aborts: the finding is written
// elsewhere, see scripts/fuzz.sh).
class ScratchFolder {
  public:
    ScratchFolder() : dir(fs::temp_directory_path() / fs::unique_path("kv-fuzz-%%%%-%%%%")) {
        fs::create_directories(dir / "work");
        fs::ofstream(dir / "tool").put('\n');
        fs::current_path(dir);
    }
    ~ScratchFolder() {
        boost::system::error_code ignored;
        fs::current_path(dir.parent_path(), ignored);
        fs::remove_all(dir, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

  private:
    fs::path dir;
};

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    static const ScratchFolder scratch;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        fs::ofstream file(profilePath(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    kv::TaskRunner runner(nullptr);
    std::string message;
    bool filesystemError = false;
    try {
        runner.loadProfile(profilePath());
    } catch (const fs::filesystem_error& e) {
        // The runner's look at a path failed otherwise than "not found" (a name too long).
        filesystemError = true;
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
        if (message.empty()) disagree("the runner refused without words", message, "");
    }

    const kv::kvpeer::ProfileTasks peer = kv::kvpeer::readProfileTasks(profilePath());
    if (!peer.dom) {
        if (message != peer.readError) disagree("reading the XML", message, peer.readError);
        return 0;
    }
    const auto problem = kv::kvpeer::profileProblem(peer);
    using Kind = kv::schema::ProfileProblem::Kind;
    if (filesystemError) {
        // KvPeer takes such a path as one that does not exist.
        if (!problem ||
            (problem->kind != Kind::NoSuchProgram && problem->kind != Kind::NoSuchWorkingDir)) {
            disagree("a path the runner could not look at", message,
                     problem ? kv::loaderMessage(*problem) : "no problem");
        }
        return 0;
    }
    const std::string peerMessage = problem ? kv::loaderMessage(*problem) : "";
    if (message != peerMessage) disagree("the first problem", message, peerMessage);
    if (problem) return 0;

    if (!peer.readable) disagree("a profile the runner took", "taken", peer.readError);
    if (peer.suffix != runner.stdoutFilenameSuffix) {
        disagree("the suffix", runner.stdoutFilenameSuffix, peer.suffix);
    }
    if (kv::platform::pathFromText(peer.outputDir) != runner.outputDir) {
        disagree("the output directory", runner.outputDir.string(), peer.outputDir);
    }
    if (peer.tasks.size() != runner.pendingTasks.size()) {
        disagree("the number of tasks", std::to_string(runner.pendingTasks.size()),
                 std::to_string(peer.tasks.size()));
    }
    auto task = runner.pendingTasks.begin();
    for (const auto& peerTask : peer.tasks) {
        const kv::Task& runnerTask = **task++;
        if (peerTask.id != runnerTask.id) disagree("a task's id", runnerTask.id, peerTask.id);
        if (peerTask.caption != runnerTask.caption) {
            disagree("a task's caption", runnerTask.caption, peerTask.caption);
        }
        const auto tool = runner.tools.find(peerTask.tool);
        if (tool == runner.tools.end() || tool->second != runnerTask.executablePath) {
            disagree("a task's tool", runnerTask.executablePath.string(), peerTask.tool);
        }
    }
    return 0;
}
