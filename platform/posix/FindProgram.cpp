/*
 * Turns a program name into a path by looking at the file system; nothing is started here. The
 * one-argument findProgram supplies the current directory and PATH to the three-argument one,
 * which tries the local file first and leaves the PATH scan to searchPath.
 */
#include "platform/posix/FindProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <string_view>

namespace kv::platform {

namespace fs = boost::filesystem;

namespace {

bool isExecutableFile(const fs::path& p) {
    struct stat st {};
    // The regular-file test matters because directories usually pass X_OK too; stat follows
    // symbolic links, so a link to a program counts.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string findProgram(const std::string& name, const fs::path& currentDir,
                        const char* pathVariable) {
    if (name.empty()) return name;
    const fs::path given(name);
    if (given.is_absolute()) return name;
    const fs::path local = currentDir / given;
    if (name.find('/') != std::string::npos) return local.string();

    boost::system::error_code ec;
    // Existence alone decides here, so a local file without execute permission still wins over
    // PATH. With `ec`, a failed check counts as absent instead of throwing.
    if (fs::exists(local, ec)) return local.string();
    // An empty entry of PATH means the current directory, already looked at.
    if (const auto found = searchPath(name, pathVariable)) return found->string();
    return local.string();
}

std::optional<fs::path> searchPath(const std::string& name, const char* pathVariable) {
    if (pathVariable == nullptr || name.empty()) return std::nullopt;
    std::string_view rest(pathVariable);
    while (true) {
        const std::size_t colon = rest.find(':');
        // Without a colon, npos takes the whole rest: "/bin:/opt" gives "/bin", then "/opt", then
        // the search ends.
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(std::string(dir)) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string findProgram(const std::string& name) {
    // Without asking for the current directory where it does not matter (it may be gone).
    if (name.empty() || fs::path(name).is_absolute()) return name;
    return findProgram(name, fs::current_path(), std::getenv("PATH"));
}

}  // namespace kv::platform
