#include "tools/peer_cli/PeerPlatform.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <boost/process/args.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kv::peercli {

namespace bp = boost::process;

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

bp::child startRunner(const boost::filesystem::path& exe, const std::vector<std::string>& args) {
    // Once one standard handle is given, the others are not passed on by themselves: the runner
    // prints through KvPeer's own standard output and error.
    return bp::child(bp::exe = exe.string(), bp::args = args,
                     bp::std_in<bp::null, bp::std_out> stdout, bp::std_err > stderr);
}

void passStopOn(bp::child& runner, int) noexcept {
    // The console delivers Ctrl-C to the runner and its tasks as well; for the other events end
    // the runner here.
    killRunner(runner);
}

void killRunner(bp::child& runner) noexcept {
    std::error_code ec;
    if (runner.valid()) runner.terminate(ec);
}

RunnerEnd runnerEnd(bp::child& runner) {
    RunnerEnd end;
    end.exitCode = runner.exit_code();
    return end;
}

bool standardOutputIsTerminal() noexcept { return _isatty(_fileno(stdout)) != 0; }

void endByStopRequest(int) noexcept {
    // The exit status of a console program ended by Ctrl-C.
    std::_Exit(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

}  // namespace kv::peercli
