/*
 * Checks names, programs and links by POSIX rules, and reads the ends of output files without
 * following links. An OutputFolder opens its folder once, on construction, and keeps the
 * descriptor; readTail looks each file up relative to it, so a folder put at the same path later
 * is not read by mistake. A failed open does not throw: the reason is stored and every readTail
 * returns it. Either a tail or a reason comes back, never both.
 */
#include "tools/kvpeer/system/FileRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/posix/FindProgram.h"
#include "platform/posix/UniqueFd.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// The most bytes a name in a directory may have on the common file systems (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

std::optional<std::string> fileNameProblem(const std::string& name) {
    if (name.find('/') != std::string::npos) return std::string("it holds a '/'");
    // The limit counts bytes, not characters, so a name with many multi-byte characters reaches it
    // sooner.
    if (name.size() > kMaxNameBytes) {
        return "it is " + std::to_string(name.size()) + " bytes long, more than " +
               std::to_string(kMaxNameBytes);
    }
    return std::nullopt;
}

bool canStartProgram(const std::string& path) {
    const std::string file = platform::findProgram(path);
    struct stat st {};
    // The regular file test is needed because folders commonly have the execute permission too,
    // which access alone would accept.
    return !file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// Text mode changes nothing here.
std::string textModeText(std::string bytes) { return bytes; }

std::optional<std::string> linkKind(const boost::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the link itself, where stat would report its target. A path that cannot be
    // looked up, such as one that does not exist yet, counts as no link.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
    // Only regular files are judged by their link count, since a folder's count commonly exceeds 1
    // through its subfolders.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return std::string("a hard link");
    return std::nullopt;
}

struct OutputFolder::Impl {
    platform::UniqueFd folder;
    std::string whyNot;  // when `folder` is not open
};

OutputFolder::OutputFolder(const fs::path& folder) : path(folder), impl(std::make_unique<Impl>()) {
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    impl->folder.reset(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (impl->folder.valid()) return;
    // Saved at once, because the calls below may overwrite errno.
    const int error = errno;
    const std::string named = "the output folder " + at.string();
    struct stat st {};
    if (error == ENOENT) {
        impl->whyNot = named + " did not exist when the run began";
    } else if ((error == ENOTDIR || error == ELOOP) && ::lstat(at.c_str(), &st) == 0 &&
               S_ISLNK(st.st_mode)) {
        impl->whyNot = named + " is a symbolic link, which is not followed";
    } else if (error == ENOTDIR) {
        impl->whyNot = named + " is no folder";
    } else {
        impl->whyNot = named + " could not be opened: " + std::strerror(error);
    }
}

OutputFolder::~OutputFolder() = default;

OutputTail OutputFolder::readTail(const fs::path& file, std::uintmax_t limit) const {
    if (!impl->folder.valid()) return {std::nullopt, impl->whyNot};
    // Only a name right in the folder: a name with a '/' would be looked up through folders
    // whose links are followed.
    if (file.empty() || path / file.filename() != file) {
        return {std::nullopt, "it is not right in the output folder"};
    }
    // O_NONBLOCK: a pipe planted at the name must not hold KvPeer up; only regular files are
    // read anyway.
    const platform::UniqueFd opened(::openat(impl->folder.get(), file.filename().c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid()) {
        const int error = errno;
        struct stat folder {};
        if (error == ELOOP) return {std::nullopt, "it is a symbolic link, which is not followed"};
        // The open descriptor keeps a removed folder alive with a link count of 0, which tells a
        // vanished folder from a file that was merely never written.
        if (error == ENOENT && ::fstat(impl->folder.get(), &folder) == 0 && folder.st_nlink == 0) {
            return {std::nullopt, "the output folder was removed during the run"};
        }
        if (error == ENOENT) return {std::nullopt, "it does not exist"};
        return {std::nullopt, std::strerror(error)};
    }
    struct stat st {};
    // Asks the opened descriptor, not the name, so the checks hold for the very file that is read,
    // even if the name is replaced meanwhile.
    if (::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {std::nullopt, "it is no regular file"};
    }
    // Another name of the file may be anyone's: the runner does not write through one either.
    if (st.st_nlink > 1) return {std::nullopt, "it is a hard link, so the file may be another's"};
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    FileTail tail;
    // With a size of 1000 and a limit of 300, 700 bytes are skipped and the last 300 are read from
    // offset 700. A file within the limit is read whole.
    tail.skipped = size > limit ? size - limit : 0;
    tail.text.resize(static_cast<std::size_t>(size - tail.skipped));
    std::size_t got = 0;
    while (got < tail.text.size()) {
        const ssize_t n = ::pread(opened.get(), tail.text.data() + got, tail.text.size() - got,
                                  static_cast<off_t>(tail.skipped + got));
        if (n < 0 && errno == EINTR) continue;
        // A file that shrank after its size was taken gives 0 here; the text is then cut to the
        // bytes that arrived.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.text.resize(got);
    return {std::move(tail), {}};
}

}  // namespace kv::kvpeer
