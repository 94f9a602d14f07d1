#pragma once
// One kernel handle and its one owner, which closes it on destruction. Windows code only.

#include <windows.h>

namespace kv::platform {

class OwnedHandle {
  public:
    OwnedHandle() noexcept = default;
    // Null and INVALID_HANDLE_VALUE (what the functions that open handles give on failure) hold
    // nothing.
    explicit OwnedHandle(HANDLE opened) noexcept : h(opened) {}
    ~OwnedHandle() { close(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const noexcept { return h; }
    bool valid() const noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

    // Closes what it held and takes `opened`; returns it.
    HANDLE reset(HANDLE opened) noexcept {
        close();
        return h = opened;
    }

  private:
    void close() noexcept {
        if (valid()) CloseHandle(h);
        h = nullptr;
    }

    HANDLE h = nullptr;
};

}  // namespace kv::platform
