#include "platform/StopSignals.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace kv::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kStopSignalCount = sizeof(kStopSignals) / sizeof(kStopSignals[0]);

volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t fromTerminal = 0;
struct sigaction previousActions[kStopSignalCount];

// The first request counts; a second one (a second Ctrl-C) does not shorten the grace.
extern "C" void onStopSignal(int signal, siginfo_t* info, void*) {
    if (stopSignal != 0) return;
    // The terminal's signals (Ctrl-C, a hang-up) come from the kernel, to the whole foreground
    // process group.
    fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
    stopSignal = signal;
}

}  // namespace

StopSignals::StopSignals() noexcept {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Restarted calls leave the relay's writes alone; every wait of the runner has a slice
        // short enough to see the request soon.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(kStopSignals[i], &action, &previousActions[i]);
    }
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < kStopSignalCount; ++i) {
        ::sigaction(kStopSignals[i], &previousActions[i], nullptr);
    }
}

int pendingStop() noexcept { return stopSignal; }

void passStop(ChildProcess& child) noexcept {
    const int signal = stopSignal;
    if (signal == 0 || !child.valid()) return;
    const pid_t pid = static_cast<pid_t>(child.id());
    if (fromTerminal != 0 && ::getpgid(pid) == ::getpgrp()) return;
    ::kill(pid, signal);
}

void endBySignal(int signal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace kv::platform
