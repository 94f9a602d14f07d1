#include "tools/peer_cli/PeerPlatform.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kv::peercli {

namespace {

std::atomic<int> stopEvent{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            // The event number plus one, so that Ctrl-C (0) counts as a request.
            stopEvent = static_cast<int>(event) + 1;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

StopRequests::StopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int StopRequests::pending() const noexcept { return stopEvent; }

platform::ChildProcess startRunner(const boost::filesystem::path& exe,
                                   const std::vector<std::string>& args) {
    // The runner prints through KvPeer's own standard output and error.
    platform::LaunchOptions options;
    options.in = platform::StreamTarget::nullDevice();
    options.out = platform::StreamTarget::inherit();
    options.err = platform::StreamTarget::inherit();
    return platform::ChildProcess(exe, args, options);
}

void passStopOn(platform::ChildProcess& runner, int) noexcept {
    // The console delivers Ctrl-C to the runner and its tasks as well; for the other events end
    // the runner here.
    killRunner(runner);
}

void killRunner(platform::ChildProcess& runner) noexcept { runner.terminate(); }

bool runLeftBehind(platform::ChildProcess&) noexcept { return false; }

int timeoutStopRequest() noexcept { return CTRL_BREAK_EVENT + 1; }

std::string describeExit(std::int32_t status) { return "exit " + std::to_string(status); }

RunnerEnd runnerEnd(const platform::ChildProcess& runner) {
    RunnerEnd end;
    end.exitCode = runner.exitStatus();
    return end;
}

bool standardOutputIsTerminal() noexcept { return _isatty(_fileno(stdout)) != 0; }

std::size_t terminalWidth() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return static_cast<std::size_t>(width);
    }
    return 80;
}

void endByStopRequest(int) noexcept {
    // The exit status of a console program ended by Ctrl-C.
    std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

}  // namespace kv::peercli
