/*
 * Text for a regular or absent target goes into a hidden file beside it, which commit() renames
 * over the target, so the old content stays in place until then. Devices and pipes are written
 * directly and have no aside name. The order is construct, write() as often as needed, then
 * commit(); destruction without a successful commit() deletes the aside file.
 */
#include "tools/peer_cli/AsideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace kv::peercli {

namespace fs = boost::filesystem;

struct AsideFile::Impl {
    fs::path target;
    std::string what;
    fs::path aside;  // empty when the target is written directly
    int fd = -1;
    bool committed = false;

    [[noreturn]] void cannotWrite(const char* why = "") const {
        throw std::runtime_error("cannot write the " + what + why + ": " + target.string());
    }
    [[noreturn]] void writeFailed() const {
        throw std::runtime_error("writing the " + what + " failed: " + target.string());
    }

    // A device or a pipe: opened as it is, without waiting for a pipe's reader.
    void openDirectly() {
        fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) cannotWrite();
        // Blocking mode is restored because write() would take EAGAIN from a full pipe as a
        // failure.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) cannotWrite();
    }

    // Staying in the target's folder keeps the later rename within one directory. For out/log.txt
    // and the random value 0x1a2b the name is out/.log.txt.00001a2b.part.
    void createAside() {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
            aside = target.parent_path() / ("." + target.filename().string() + suffix);
            fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return;
            // Only a name already in use is worth another random suffix; other errors end the
            // attempts at once.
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

AsideFile::AsideFile(const fs::path& target, const std::string& what)
    : impl(std::make_unique<Impl>()) {
    impl->target = target;
    impl->what = what;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        // Another user may have planted the link; its target is none of this run's business.
        if (S_ISLNK(st.st_mode)) impl->cannotWrite(" (a symbolic link is not followed)");
        if (S_ISDIR(st.st_mode)) impl->cannotWrite();
        if (!S_ISREG(st.st_mode)) {
            impl->openDirectly();
            return;
        }
    }
    impl->createAside();
}

AsideFile::~AsideFile() {
    impl->closeFile();
    if (!impl->committed && !impl->aside.empty()) ::unlink(impl->aside.c_str());
}

void AsideFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(impl->fd, text.data(), text.size());
        // A signal before any byte was written is retried; a short write just moves on to the
        // rest.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) impl->writeFailed();
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void AsideFile::commit() {
    const int fd = impl->fd;
    // Forgotten before closing, so that the destructor cannot close the same number twice if this
    // throws.
    impl->fd = -1;
    if (::close(fd) != 0) impl->writeFailed();
    if (!impl->aside.empty() && ::rename(impl->aside.c_str(), impl->target.c_str()) != 0) {
        impl->writeFailed();
    }
    impl->committed = true;
}

}  // namespace kv::peercli
