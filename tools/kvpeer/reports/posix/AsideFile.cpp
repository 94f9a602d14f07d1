#include "tools/kvpeer/reports/AsideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "tools/kvpeer/reports/AsideMove.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

// Moves `from` to `to` unless something stands at `to`; false when something does. Without the
// kernel's or the file system's RENAME_NOREPLACE, a link() that cannot replace either, then
// the name's absence looked at just before a rename.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw std::system_error(errno, std::generic_category());
    }
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
    return true;
}

}  // namespace

struct AsideFile::Impl : AsideReport {
    int fd = -1;
    bool committed = false;

    // Opens what is there once, without following a link and without waiting for a pipe's
    // reader, and decides by what was opened, never by a look at the name before: a swap
    // between a look and an open would write elsewhere.
    Seen see() const {
        const int probe = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            if (errno == ENOENT) return {};
            if (errno == ELOOP) {
                return {Found::refused, "is a symbolic link, which is not followed,"};
            }
            // A pipe or device that cannot be read may still be written.
            return {Found::direct, {}};
        }
        struct stat st {};
        const bool statted = ::fstat(probe, &st) == 0;
        std::string head;
        if (statted && S_ISREG(st.st_mode) && st.st_size != 0) {
            head.resize(kReportHeadBytes);
            const ssize_t n = ::pread(probe, head.data(), head.size(), 0);
            head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        ::close(probe);
        if (!statted) cannotWrite();
        if (S_ISDIR(st.st_mode)) return {Found::refused, "is a directory"};
        if (!S_ISREG(st.st_mode)) return {Found::direct, {}};
        if (st.st_size != 0 && !isOwnKind(head)) {
            return {Found::refused, "holds something else than a " + what};
        }
        return {Found::replaceable,
                {},
                static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
    }

    // Before the run: what may not be replaced is refused.
    Found look() const {
        const Seen seen = see();
        if (seen.found == Found::refused) refuse(seen.why);
        return seen.found;
    }

    // The other steps of moveAsideIntoPlace (AsideMove.h).
    bool stillThere(const Seen& seen) const {
        struct stat now {};
        return ::lstat(target.c_str(), &now) == 0 && now.st_dev == seen.volume &&
               now.st_ino == seen.file;
    }
    void replace() const {
        if (::rename(aside.c_str(), target.c_str()) != 0) writeFailed();
    }
    bool moveNoReplace(const fs::path& to) const { return kvpeer::moveNoReplace(aside, to); }

    // A device or a pipe: opened as it is, without following a link or waiting for a reader,
    // and written only when what was opened is no regular file.
    void openDirectly() {
        fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) cannotWrite();
        struct stat st {};
        if (::fstat(fd, &st) != 0) cannotWrite();
        if (S_ISREG(st.st_mode)) {
            // A file KvPeer could not read, or one swapped in since the look: what it holds
            // cannot be told, so it is kept.
            closeFile();
            refuse("cannot be read to tell what it holds");
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) cannotWrite();
    }

    void createAside() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Named after this process, so that the aside file of a KvPeer killed outright can
            // be told from that of one still running (RunNames.h).
            aside = target.parent_path() / makeAsideName(target.filename().string());
            fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return;
            if (errno != EEXIST) break;
        }
        aside.clear();
        cannotWrite();
    }

    void closeFile() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

AsideFile::AsideFile(const fs::path& target, const std::string& what, ReportRecogniser isOwnKind)
    : impl(std::make_unique<Impl>()) {
    impl->target = target;
    impl->what = what;
    impl->isOwnKind = isOwnKind;
    if (impl->look() == Found::direct) {
        impl->openDirectly();
        return;
    }
    // What the rename replaces is the name, whatever stands there by then: never followed.
    impl->createAside();
}

AsideFile::~AsideFile() {
    impl->closeFile();
    if (!impl->committed && !impl->aside.empty()) ::unlink(impl->aside.c_str());
}

void AsideFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(impl->fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) impl->writeFailed();
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void AsideFile::commit() {
    const int fd = impl->fd;
    impl->fd = -1;
    if (::close(fd) != 0) impl->writeFailed();
    if (!impl->aside.empty()) {
        try {
            moveAsideIntoPlace(*impl, impl->aside, impl->target, impl->what, impl->committed);
        } catch (const std::system_error&) {
            impl->writeFailed();
        }
    }
    impl->committed = true;
}

}  // namespace kv::kvpeer
