#include <thread>

#include "platform/StopSignals.h"

namespace kv::platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

bool stillRunning(ChildProcess& child) {
    std::error_code ec;
    return child.valid() && child.running(ec) && !ec;
}

}  // namespace

void throwIfStopRequested() {
    if (const int signal = pendingStop()) throw StopRequest{signal};
}

void stopChildren(const std::vector<ChildProcess*>& children) noexcept {
    for (ChildProcess* child : children) {
        if (stillRunning(*child)) passStop(*child);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (ChildProcess* child : children) {
        while (stillRunning(*child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    for (ChildProcess* child : children) {
        if (stillRunning(*child)) child->terminate();
    }
}

}  // namespace kv::platform
