#pragma once
// One POSIX file descriptor and its one owner, which closes it on destruction. Header-only, so
// that the launcher, a program linked on its own, uses it too. POSIX code only.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kv::platform {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    // A negative number (what the functions that open descriptors give on failure) holds
    // nothing.
    explicit UniqueFd(int opened) noexcept : fd(opened) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd; }
    bool valid() const noexcept { return fd >= 0; }

    // Closes what it held and takes `opened`.
    void reset(int opened = -1) noexcept {
        if (fd >= 0) ::close(fd);
        fd = opened;
    }

    // Gives the descriptor up without closing it; the caller owns it now.
    int release() noexcept { return std::exchange(fd, -1); }

  private:
    int fd = -1;
};

// Takes `opened` as a descriptor of the process's own: one that came as 0, 1 or 2 (the process
// was started without that standard stream) moves above them, close-on-exec, so that it cannot
// be taken for a standard stream or be overwritten by a child's redirections. errno stays what
// the open gave when `opened` is negative, or what the move gave when it failed.
inline UniqueFd offStandardStreams(int opened) noexcept {
    if (opened < 0 || opened > 2) return UniqueFd(opened);
    const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(opened);
    errno = saved;
    return UniqueFd(moved);
}

}  // namespace kv::platform
