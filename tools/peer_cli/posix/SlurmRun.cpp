/*
 * Readies the profile for a run through srun. The constructor first checks that the launcher and
 * srun can be executed, then derives a profile that uses them. A derived profile is written to a
 * temporary folder that lives as long as the object; without one, the caller's own path is used.
 */
#include "tools/peer_cli/SlurmRun.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "tools/peer_cli/SlurmProfile.h"

namespace kv::peercli {

namespace fs = boost::filesystem;

namespace {

// An empty entry means the current folder: "/bin::/opt" tries /bin, then ".", then /opt. An unset
// PATH is handled as one empty entry.
bool onPath(const std::string& program) {
    const char* variable = std::getenv("PATH");
    std::string_view rest = variable != nullptr ? variable : "";
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

bool slurmAvailable() noexcept { return true; }

SlurmRun::SlurmRun(const std::string& profilePath, const std::vector<std::string>& srunOptions) {
    SlurmLaunch launch;
    launch.launcher = boost::dll::program_location().parent_path() / "KvSlurmLaunch";
    launch.srunOptions = srunOptions;
    if (::access(launch.launcher.c_str(), X_OK) != 0) {
        throw std::runtime_error("--slurm: no launcher at " + launch.launcher.string());
    }
    if (!onPath("srun")) throw std::runtime_error("--slurm: srun is not on PATH");
    const std::optional<std::string> derived =
        deriveSlurmProfile(profilePath, fs::current_path(), launch);
    // The folder stays empty here, which tells the destructor that there is nothing to remove.
    if (!derived) {
        profile = profilePath;
        return;
    }

    // mkdtemp makes the folder for its owner alone (mode 0700).
    std::string pattern = (fs::temp_directory_path() / "KvPeer-slurm-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards the pattern holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("--slurm: cannot create a folder " + pattern + ": " +
                                 std::strerror(errno));
    }
    folder = pattern;
    const fs::path file = folder / "profile.xml";
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << *derived;
    // Closing flushes the buffer, so a write that fails only now still shows in the check below.
    out.close();
    if (!out) {
        // No destructor runs for a constructor that throws, so the folder has to be removed here.
        boost::system::error_code ec;
        fs::remove_all(folder, ec);
        throw std::runtime_error("--slurm: cannot write " + file.string());
    }
    profile = file.string();
}

SlurmRun::~SlurmRun() {
    if (folder.empty()) return;
    boost::system::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace kv::peercli
