#include "platform/StopSignals.h"

#include <windows.h>

#include <cstdlib>
#include <system_error>

namespace kv::platform {

// Nothing is caught: the console delivers Ctrl-C and its close event to every process attached
// to it, the tasks included, so there is nothing to pass on.
StopSignals::StopSignals() noexcept = default;
StopSignals::~StopSignals() = default;

int pendingStop() noexcept { return 0; }

namespace {

// A handle of the caller's own on a process, closed on every way out; null when it could not
// be opened.
class ProcessHandle {
  public:
    explicit ProcessHandle(long id) noexcept
        : h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id))) {}
    ~ProcessHandle() {
        if (h != nullptr) CloseHandle(h);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    HANDLE get() const noexcept { return h; }

  private:
    HANDLE h;
};

constexpr DWORD kStopLookMs = 100;

}  // namespace

// The end is seen at once through the process handle; a stop request is looked for between
// waits of 100 ms, since nothing signals one yet.
bool waitForEndOrStop(ChildProcess& child) {
    std::error_code ec;
    if (!child.running(ec)) {
        if (ec) child.wait();
        return true;
    }
    // Opened while the child's own handle is held, so that its id names it.
    const ProcessHandle process(child.id());
    while (true) {
        if (!child.running(ec)) {
            if (ec) child.wait();
            return true;
        }
        if (pendingStop() != 0) return false;
        if (process.get() != nullptr) {
            WaitForSingleObject(process.get(), kStopLookMs);
        } else {
            Sleep(kStopLookMs);
        }
    }
}

void passStop(ChildProcess&) noexcept {}

void endBySignal(int signal) noexcept { std::_Exit(128 + signal); }

}  // namespace kv::platform
