/*
 * Stops children in three passes: pass the request on to those still running, wait for them, then
 * kill what remains.
 */
#include <thread>

#include "platform/StopSignals.h"

namespace kv::platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

bool stillRunning(ChildProcess& child) {
    std::error_code ec;
    // A failed status query counts as not running, so such a child is not signalled.
    return child.valid() && child.running(ec) && !ec;
}

}  // namespace

void throwIfStopRequested() {
    if (const int signal = pendingStop()) throw StopRequest{signal};
}

void stopChildren(const std::vector<ChildProcess*>& children) noexcept {
    std::vector<ChildProcess*> stopped;
    for (ChildProcess* child : children) {
        if (!stillRunning(*child)) continue;
        passStop(*child);
        stopped.push_back(child);
    }
    // One deadline for all children: the grace is shared, not granted afresh to each.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (ChildProcess* child : stopped) {
        while (anythingLeft(*child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    for (ChildProcess* child : stopped) {
        if (anythingLeft(*child)) killWhatIsLeft(*child);
    }
}

}  // namespace kv::platform
