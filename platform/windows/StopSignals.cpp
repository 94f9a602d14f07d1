#include "platform/StopSignals.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "platform/windows/OwnedHandle.h"
#include "platform/windows/StopEvent.h"

namespace kv::platform {

namespace {

// The request as pendingStop() gives it (there are no signals to tell requests apart).
constexpr int kStopEventRequest = 1;

// KvPeer's stop event, held by the live StopSignals; null without one.
HANDLE stopEvent = nullptr;
std::atomic<bool> stopSeen{false};

// Where KvPeer created the stop channel, it passes the console's Ctrl-C and Ctrl-Break on
// through it (also when it has no console, where the events never reach the runner), so the
// runner takes them from there and not from the console, which would end it at once, its
// segments untold. Not inherited: the tasks keep the console's default handling.
BOOL WINAPI leaveBreaksToThePeer(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

StopSignals::StopSignals(const char* instanceName) noexcept {
    if (instanceName == nullptr) return;
    try {
        stopEvent = OpenEventW(SYNCHRONIZE, FALSE, stopEventName(instanceName).c_str());
    } catch (...) {
        stopEvent = nullptr;
    }
    if (stopEvent != nullptr) SetConsoleCtrlHandler(leaveBreaksToThePeer, TRUE);
}

StopSignals::~StopSignals() {
    if (stopEvent == nullptr) return;
    SetConsoleCtrlHandler(leaveBreaksToThePeer, FALSE);
    CloseHandle(stopEvent);
    stopEvent = nullptr;
}

int pendingStop() noexcept {
    if (stopSeen) return kStopEventRequest;
    if (stopEvent == nullptr || WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0) return 0;
    stopSeen = true;
    return kStopEventRequest;
}

void pauseUnlessStopped(std::chrono::milliseconds interval) noexcept {
    if (stopEvent == nullptr || stopSeen) {
        Sleep(static_cast<DWORD>(interval.count()));
        return;
    }
    if (WaitForSingleObject(stopEvent, static_cast<DWORD>(interval.count())) == WAIT_OBJECT_0) {
        stopSeen = true;
    }
}

// The end and KvPeer's stop event are waited for together; without a handle of its own on the
// child the wait looks every 100 ms.
bool waitForEndOrStop(ChildProcess& child) {
    std::error_code ec;
    if (!child.running(ec)) {
        if (ec) child.wait();
        return true;
    }
    // Opened while the child's own handle is held, so that its id names it.
    const OwnedHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.id())));
    while (true) {
        if (!child.running(ec)) {
            if (ec) child.wait();
            return true;
        }
        if (pendingStop() != 0) return false;
        if (!process.valid()) {
            pauseUnlessStopped(std::chrono::milliseconds(100));
            continue;
        }
        const HANDLE handles[] = {process.get(), stopEvent};
        WaitForMultipleObjects(stopEvent != nullptr ? 2 : 1, handles, FALSE, INFINITE);
    }
}

int stopRequestCount() noexcept { return 0; }

// Ends at once: the tasks hold nothing the runner must wait for, and whatever they started goes
// with the job when the runner ends.
void passStop(ChildProcess& child) noexcept { child.terminate(); }

// The exit status of a console program ended by Ctrl-C, as KvPeer's own after an interrupt.
void endBySignal(int) noexcept { std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT)); }

bool anythingLeft(ChildProcess& child) noexcept {
    std::error_code ec;
    return child.valid() && child.running(ec) && !ec;
}

void killWhatIsLeft(ChildProcess& child) noexcept { child.terminate(); }

}  // namespace kv::platform
