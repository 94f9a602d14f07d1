#include "platform/ChildProcess.h"

#include <windows.h>

#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <utility>

namespace kv::platform {

namespace bp = boost::process;

namespace {

// How long the destructor waits for a terminated process to be gone, so that the files it held
// open can be removed right after. Termination normally completes at once; the limit only keeps
// a destructor from hanging on a process the system cannot end.
constexpr DWORD kTerminateWaitMs = 10000;

// CreateFile follows a reparse point (a symbolic link or junction) at the output file's name, as
// POSIX refuses to; it is left so: creating such a link takes a privilege on Windows, and the
// process library opens the file itself.
// Opening the file for the child does not truncate it; an older, longer output would otherwise
// keep its tail behind the new one. A file that cannot be opened is left for the start to find
// (the output is then lost, without an error).
void truncateExisting(const boost::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

bp::child startChild(const std::string& commandLine, const boost::filesystem::path& startDir,
                     const OutputTarget& out) {
    if (out.isNullDevice()) {
        return bp::child(commandLine, bp::start_dir = startDir.native(), bp::std_out > bp::null);
    }
    truncateExisting(out.filePath());
    return bp::child(commandLine, bp::start_dir = startDir.native(), bp::std_out > out.filePath());
}

}  // namespace

struct ChildProcess::Impl {
    bp::child child;
    int status = kStillActive;
    bool ended = false;     // an end has been seen and `status` holds the exit code
    bool released = false;  // a failed wait closed the handle and let the process go

    ~Impl() {
        if (child.valid() && !ended && !released) {
            // Ends the process with exit code 1. On a process that has meanwhile ended (its
            // code may be 259) the call fails harmlessly.
            const HANDLE h = child.native_handle();
            if (TerminateProcess(h, 1)) WaitForSingleObject(h, kTerminateWaitMs);
        }
        // Whether to terminate is decided above; the child object would decide by its own status,
        // to which an end with code 259 looks like a running process. Its handle, if still open,
        // is closed by its destructor.
        child.detach();
    }
};

int exitCodeAsSeen(int code) noexcept { return code; }

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(const std::string& commandLine, const boost::filesystem::path& startDir,
                           const OutputTarget& out)
    : impl(std::make_unique<Impl>()) {
    impl->child = startChild(commandLine, startDir, out);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::valid() const noexcept { return impl != nullptr && !impl->released; }

bool ChildProcess::running(std::error_code& ec) {
    ec.clear();
    if (!valid()) {
        ec = std::error_code(ERROR_INVALID_HANDLE, std::system_category());
        return false;
    }
    if (impl->ended) return false;
    if (!impl->child.running(ec)) {
        if (ec) return false;
        impl->status = impl->child.exit_code();
        impl->ended = true;
        return false;
    }
    // The exit-code query answers 259 both for a running process and for one that ended with
    // code 259; the handle's signalled state tells them apart. The process may also have ended
    // just after the query, so once it is known to have ended its code is asked for again.
    const HANDLE h = impl->child.native_handle();
    switch (WaitForSingleObject(h, 0)) {
        case WAIT_OBJECT_0: {
            DWORD code = 0;
            if (!GetExitCodeProcess(h, &code)) {
                ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
                return false;
            }
            impl->status = static_cast<int>(code);
            impl->ended = true;
            return false;
        }
        case WAIT_FAILED:
            ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            return false;
        default:
            return true;
    }
}

int ChildProcess::exitStatus() const noexcept { return impl ? impl->status : kStillActive; }

void ChildProcess::wait() {
    if (impl != nullptr && impl->ended) return;
    if (!valid()) {
        throw bp::process_error(std::error_code(ERROR_INVALID_HANDLE, std::system_category()),
                                "wait error");
    }
    try {
        // Closes the process handle, whether or not the wait succeeded.
        impl->child.wait();
    } catch (...) {
        impl->released = true;
        throw;
    }
    impl->status = impl->child.native_exit_code();
    impl->ended = true;
}

}  // namespace kv::platform
