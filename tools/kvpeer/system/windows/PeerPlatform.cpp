#include "tools/kvpeer/system/PeerPlatform.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "platform/ProcessJob.h"
#include "platform/windows/OwnedHandle.h"
#include "platform/windows/StopEvent.h"

namespace kv::kvpeer {

namespace {

std::atomic<int> stopEvent{0};
std::atomic<int> stopCount{0};

// The event through which the runner is asked to stop (platform/windows/StopEvent.h). Created
// before the runner starts, not inheritable; closed at KvPeer's end. Without it the runner
// cannot be asked and is ended when the grace is over.
platform::OwnedHandle& runnerStopEvent() {
    static platform::OwnedHandle event;
    return event;
}

// The runner and everything it starts: closed at KvPeer's end, however it comes (TerminateProcess
// included), which ends what is still in it unless the runner ended by itself first.
platform::ProcessJob& runJob() {
    static platform::ProcessJob job(std::cerr, "KvPeer");
    return job;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // The event number plus one, so that Ctrl-C (0) counts as a request.
            stopEvent = static_cast<int>(event) + 1;
            ++stopCount;
            return TRUE;
        case CTRL_CLOSE_EVENT:
            // The system ends the process once this returns, and about 5 s after the event in
            // any case: the main path skips the grace, ends the run's job, writes the reports
            // and ends KvPeer itself while this thread waits.
            stopEvent = static_cast<int>(event) + 1;
            stopCount += 2;
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

struct StopRequests::Catcher {};

StopRequests::StopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

int StopRequests::pending() const noexcept { return stopEvent; }

bool StopRequests::repeated() const noexcept { return stopCount > 1; }

std::string stopRequestName(int request) {
    switch (request - 1) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
            return "console close";
        default:
            return "stop request";
    }
}

int stopExitCode(int) noexcept { return static_cast<int>(STATUS_CONTROL_C_EXIT); }

platform::ChildProcess startRunner(const boost::filesystem::path& exe,
                                   const std::vector<std::string>& args,
                                   const platform::StreamTarget& out) {
    // The runner prints through KvPeer's own standard output and error.
    platform::LaunchOptions options;
    options.in = platform::StreamTarget::nullDevice();
    options.out = out;
    options.err = platform::StreamTarget::inherit();
    options.job = &runJob();
    // The runner's second argument is its instance name.
    if (args.size() > 1) {
        runnerStopEvent().reset(
            CreateEventW(nullptr, TRUE, FALSE, platform::stopEventName(args[1]).c_str()));
    }
    return platform::ChildProcess(exe, args, options);
}

// Every request, --timeout included, goes through the event: the runner ends its tasks, tells
// the peer it stopped reading and exits. The console's own Ctrl-C reaches the tasks as well.
void passStopOn(platform::ChildProcess&, int) noexcept {
    if (runnerStopEvent().valid()) SetEvent(runnerStopEvent().get());
}

void killRunner(platform::ChildProcess& runner) noexcept {
    runJob().terminate();
    // Outside the job when it could not be put there.
    runner.terminate();
}

bool runLeftBehind(platform::ChildProcess&) noexcept { return runJob().active(); }

// Windows reaps nothing: a process handle is each ChildProcess's own.
bool isRunner(std::int64_t) noexcept { return false; }

int timeoutStopRequest() noexcept { return CTRL_BREAK_EVENT + 1; }

int signalOfExitStatus(std::int32_t) noexcept { return 0; }

std::string signalName(int signal) { return "signal " + std::to_string(signal); }

RunnerEnd runnerEnd(const platform::ChildProcess& runner) {
    // The runner ended by itself or was killed with the job: either way, what its tasks
    // deliberately left running after a normal end is not KvPeer's to end, as on POSIX.
    runJob().release();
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

}  // namespace kv::kvpeer
