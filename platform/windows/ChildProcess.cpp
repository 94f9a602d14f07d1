// Child processes on Windows, through CreateProcessW: each standard stream is a handle made
// inheritable for the start (or none), and the command line and start directory go to the call
// as they are, so that the system's own program search and argument rules apply.

#include "platform/ChildProcess.h"

#include <windows.h>

#include <boost/process/exception.hpp>
#include <utility>

#include "platform/CommandLine.h"

namespace kv::platform {

namespace {

// How long the destructor waits for a terminated process to be gone, so that the files it held
// open can be removed right after. Termination normally completes at once; the limit only keeps
// a destructor from hanging on a process the system cannot end.
constexpr DWORD kTerminateWaitMs = 10000;

[[noreturn]] void throwProcessError(DWORD error, const char* what) {
    throw boost::process::process_error(
        std::error_code(static_cast<int>(error), std::system_category()), what);
}

// One handle of the caller's own, closed on destruction.
class Handle {
  public:
    Handle() noexcept = default;
    explicit Handle(HANDLE raw) noexcept : h(raw) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h = std::exchange(other.h, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const noexcept { return h; }
    bool valid() const noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    void reset() noexcept {
        if (valid()) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE h = INVALID_HANDLE_VALUE;
};

// Narrow text as the file functions read it (the ANSI or the OEM code page).
std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// The handle that one standard stream of the child is taken from, made inheritable; kept in
// `owner` when the start opened it. INVALID_HANDLE_VALUE: no stream. A file that cannot be
// opened leaves no stream, without an error.
HANDLE streamHandle(const StreamTarget& target, DWORD standard, bool forWriting, Handle& owner) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = forWriting ? GENERIC_WRITE : GENERIC_READ;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    switch (target.kind()) {
        case StreamTarget::Kind::None:
        case StreamTarget::Kind::Closed:
            return INVALID_HANDLE_VALUE;
        case StreamTarget::Kind::NullDevice:
            owner = Handle(CreateFileW(L"NUL", access, kShare, &inheritable, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            return owner.get();
        case StreamTarget::Kind::File:
            // CreateFile follows a reparse point (a symbolic link or junction) at the name, as
            // POSIX refuses to for output; it is left so: creating such a link takes a
            // privilege on Windows.
            owner = Handle(CreateFileW(target.filePath().c_str(), access, kShare, &inheritable,
                                       forWriting ? OPEN_ALWAYS : OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            // An older, longer output must not keep its tail behind the new one.
            if (forWriting && owner.valid()) SetEndOfFile(owner.get());
            return owner.get();
        case StreamTarget::Kind::Inherit: {
            const HANDLE own = GetStdHandle(standard);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            return own;
        }
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

int exitCodeAsSeen(int code) noexcept { return code; }

struct ChildProcess::Impl {
    Handle process;
    DWORD pid = 0;
    int status = kStillActive;
    bool ended = false;  // an end has been seen and `status` holds the exit code

    ~Impl() {
        if (process.valid() && !ended) {
            // Ends the process with exit code 1. On a process that has meanwhile ended (its
            // code may be 259) the call fails harmlessly.
            if (TerminateProcess(process.get(), 1)) {
                WaitForSingleObject(process.get(), kTerminateWaitMs);
            }
        }
    }

    static std::unique_ptr<Impl> start(const std::string& commandLine,
                                       const LaunchOptions& options) {
        Handle in, out, err;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = streamHandle(options.in, STD_INPUT_HANDLE, false, in);
        startup.hStdOutput = streamHandle(options.out, STD_OUTPUT_HANDLE, true, out);
        startup.hStdError = streamHandle(options.err, STD_ERROR_HANDLE, true, err);

        std::wstring line = widen(commandLine);
        const std::wstring dir = options.startDir.wstring();
        // Allocated first, so that nothing after the start can fail and lose the child.
        auto attached = std::make_unique<Impl>();
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
            throwProcessError(GetLastError(), " CreateProcess failed");
        }
        CloseHandle(info.hThread);
        attached->process = Handle(info.hProcess);
        attached->pid = info.dwProcessId;
        return attached;
    }
};

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(const std::string& commandLine, const boost::filesystem::path& startDir,
                           const StreamTarget& out) {
    LaunchOptions options;
    options.startDir = startDir;
    options.out = out;
    impl = Impl::start(commandLine, options);
}

ChildProcess::ChildProcess(const boost::filesystem::path& program,
                           const std::vector<std::string>& args, const LaunchOptions& options) {
    // The program's name always quoted, the arguments where needed: each reaches the program's
    // C runtime unchanged, an empty one included.
    std::string line = quoteArgument(program.string());
    for (const std::string& arg : args) line += ' ' + quoteArgumentIfNeeded(arg);
    impl = Impl::start(line, options);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::valid() const noexcept { return impl != nullptr && impl->process.valid(); }

long ChildProcess::id() const noexcept { return valid() ? static_cast<long>(impl->pid) : 0; }

bool ChildProcess::running(std::error_code& ec) {
    ec.clear();
    if (impl != nullptr && impl->ended) return false;
    if (!valid()) {
        ec = std::error_code(ERROR_INVALID_HANDLE, std::system_category());
        return false;
    }
    // The exit-code query answers 259 both for a running process and for one that ended with
    // code 259; the handle's signalled state tells them apart.
    const HANDLE h = impl->process.get();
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
        case WAIT_TIMEOUT:
            return true;
        default:
            ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            return false;
    }
}

int ChildProcess::exitStatus() const noexcept { return impl ? impl->status : kStillActive; }

void ChildProcess::terminate() noexcept {
    if (valid() && !impl->ended) TerminateProcess(impl->process.get(), 1);
}

void ChildProcess::wait() {
    if (impl != nullptr && impl->ended) return;
    if (!valid()) throwProcessError(ERROR_INVALID_HANDLE, "wait error");
    const HANDLE h = impl->process.get();
    DWORD code = 0;
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) {
        const DWORD error = GetLastError();
        // Let go of the process: the destructor must not end one that could not be watched.
        impl->process.reset();
        throwProcessError(error, "wait error");
    }
    impl->status = static_cast<int>(code);
    impl->ended = true;
}

}  // namespace kv::platform
