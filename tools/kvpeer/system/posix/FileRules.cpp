#include "tools/kvpeer/system/FileRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/FindProgram.h"
#include "platform/posix/UniqueFd.h"

namespace kv::kvpeer {

namespace {

// The most bytes a name in a directory may have on the common file systems (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

std::optional<std::string> fileNameProblem(const std::string& name) {
    if (name.find('/') != std::string::npos) return std::string("it holds a '/'");
    if (name.size() > kMaxNameBytes) {
        return "it is " + std::to_string(name.size()) + " bytes long, more than " +
               std::to_string(kMaxNameBytes);
    }
    return std::nullopt;
}

bool canStartProgram(const std::string& path) {
    const std::string file = platform::findProgram(path);
    struct stat st {};
    return !file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// Text mode changes nothing here.
std::string textModeText(std::string bytes) { return bytes; }

std::optional<std::string> linkKind(const boost::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return std::string("a hard link");
    return std::nullopt;
}

std::optional<FileTail> readTail(const boost::filesystem::path& path, std::uintmax_t limit) {
    if (path.empty()) return std::nullopt;
    // O_NONBLOCK: a pipe planted at the name must not hold KvPeer up; only regular files are
    // read anyway.
    const platform::UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    FileTail tail;
    tail.skipped = size > limit ? size - limit : 0;
    tail.text.resize(static_cast<std::size_t>(size - tail.skipped));
    std::size_t got = 0;
    while (got < tail.text.size()) {
        const ssize_t n = ::pread(file.get(), tail.text.data() + got, tail.text.size() - got,
                                  static_cast<off_t>(tail.skipped + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.text.resize(got);
    return tail;
}

}  // namespace kv::kvpeer
