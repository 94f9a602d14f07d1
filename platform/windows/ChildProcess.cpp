// Child processes on Windows, through Boost.Process: a task and the wait tool from their command
// line with start_dir and std_out as properties, other programs with their standard streams set
// up in the start's setup step. Every command line goes to the wide CreateProcess, read as UTF-8
// when it is valid UTF-8 and in the ANSI code page otherwise (platform/PathText.h).

#include "platform/ChildProcess.h"

#include <windows.h>

#include <boost/filesystem/operations.hpp>
#include <boost/winapi/handle_info.hpp>
// (before Boost.Process, whose handle helpers use it without including it)
#include <algorithm>
#include <boost/process/child.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <utility>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/PathText.h"
#include "platform/windows/OwnedHandle.h"
#include "platform/windows/ProcessJob.h"
#include "platform/windows/WideText.h"

namespace kv::platform {

namespace bp = boost::process;

namespace {

// How long the destructor waits for a terminated process to be gone, so that the files it held
// open can be removed right after. Termination normally completes at once; the limit only keeps
// a destructor from hanging on a process the system cannot end.
constexpr DWORD kTerminateWaitMs = 10000;

// A handle that a start opened for its child, closed once the start is over.
using StartHandle = OwnedHandle;

// A file opened for a child's output, inheritable; INVALID_HANDLE_VALUE when it cannot be opened
// (the output is then lost, without an error). In a folder that others can write to, a link
// planted at the name would have the output overwrite the link's target: a reparse point (a
// symbolic link, a junction) is opened as itself and refused, and so is a file with another name
// (a hard link, which any user may create). The file is opened without truncating, so that a
// refused one is left as it was, and truncated only when it passed: an older, longer output must
// not keep its tail behind the new one.
HANDLE openOutputFile(const boost::filesystem::path& path, StartHandle& owner) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    // Devices (NUL, CON) and pipes have no links and nothing to truncate.
    if (GetFileType(h) != FILE_TYPE_DISK) return owner.reset(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1 ||
        !SetEndOfFile(h)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return owner.reset(h);
}

// The standard handles the start's setup put in place: the only handles the child inherits.
// Handles KvPeer or the runner opened for themselves (report files, segments, other tasks'
// outputs) would otherwise reach every child, and a child that outlives the run would keep a
// report file open and in use.
class InheritedHandles {
  public:
    InheritedHandles() noexcept = default;
    ~InheritedHandles() {
        if (listed) DeleteProcThreadAttributeList(list());
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Limits the start to the standard handles in `info`; with none of them, inheritance is
    // off. Throws boost::process::process_error when the list cannot be made.
    template <class Start>
    void limit(Start& start) {
        for (const HANDLE h : {start.startup_info.hStdInput, start.startup_info.hStdOutput,
                               start.startup_info.hStdError}) {
            if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
            if (std::find(handles, handles + count, h) == handles + count) handles[count++] = h;
        }
        if (count == 0) {
            start.inherit_handles = false;
            return;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) fail();
        listed = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            fail();
        }
        start.startup_info_ex.lpAttributeList = list();
        start.set_startup_info_ex();
        start.inherit_handles = true;
    }

  private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() noexcept {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    }
    [[noreturn]] static void fail() {
        throw bp::process_error(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()),
            " CreateProcess failed");
    }

    HANDLE handles[3] = {};
    std::size_t count = 0;
    std::vector<char> buffer;
    bool listed = false;
};

// The start's last setup step and its success step: the child inherits only its standard
// handles, and with a job it is created suspended, put in the job and only then resumed, so that
// nothing it starts can escape the job.
template <class... Properties>
bp::child startWith(ProcessJob* job, Properties&&... properties) {
    InheritedHandles inherited;
    ProcessJob::Impl* const jobState = job != nullptr ? job->state() : nullptr;
    return bp::child(
        std::forward<Properties>(properties)...,
        bp::extend::on_setup =
            [&inherited, jobState](auto& start) {
                inherited.limit(start);
                if (jobState != nullptr) start.creation_flags |= CREATE_SUSPENDED;
            },
        bp::extend::on_success =
            [jobState](auto& start) {
                if (jobState == nullptr) return;
                jobState->add(start.proc_info.hProcess);
                ResumeThread(start.proc_info.hThread);
            });
}

// With its standard output redirected, the task's standard input and standard error keep the
// start's invalid handle value.
bp::child startTask(const std::string& commandLine, const boost::filesystem::path& startDir,
                    const StreamTarget& out, ProcessJob* job) {
    if (out.kind() != StreamTarget::Kind::File) {
        return startWith(job, widen(commandLine), bp::start_dir = startDir.native(),
                         bp::std_out > bp::null);
    }
    StartHandle file;
    const HANDLE output = openOutputFile(out.filePath(), file);
    return startWith(
        job, widen(commandLine), bp::start_dir = startDir.native(),
        bp::extend::on_setup = [output](auto& start) {
            start.startup_info.hStdOutput = output;
            start.startup_info.dwFlags |= STARTF_USESTDHANDLES;
        });
}

// The handle that one standard stream of the child is taken from, made inheritable; kept in
// `owner` when the start opened it. INVALID_HANDLE_VALUE: no stream. A file that cannot be
// opened leaves no stream, without an error.
HANDLE streamHandle(const StreamTarget& target, DWORD standard, bool forWriting,
                    StartHandle& owner) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = forWriting ? GENERIC_WRITE : GENERIC_READ;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    switch (target.kind()) {
        case StreamTarget::Kind::None:
        case StreamTarget::Kind::Closed:
            return INVALID_HANDLE_VALUE;
        case StreamTarget::Kind::NullDevice:
            return owner.reset(CreateFileW(L"NUL", access, kShare, &inheritable, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        case StreamTarget::Kind::File:
            if (forWriting) return openOutputFile(target.filePath(), owner);
            return owner.reset(CreateFileW(target.filePath().c_str(), access, kShare, &inheritable,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        case StreamTarget::Kind::Inherit: {
            const HANDLE own = GetStdHandle(standard);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            return own;
        }
    }
    return INVALID_HANDLE_VALUE;
}

bp::child startProgram(const std::string& commandLine, const LaunchOptions& options) {
    StartHandle in, out, err;
    const HANDLE handles[] = {
        streamHandle(options.in, STD_INPUT_HANDLE, false, in),
        streamHandle(options.out, STD_OUTPUT_HANDLE, true, out),
        streamHandle(options.err, STD_ERROR_HANDLE, true, err),
    };
    const boost::filesystem::path startDir =
        options.startDir.empty() ? boost::filesystem::current_path() : options.startDir;
    return startWith(
        options.job, widen(commandLine), bp::start_dir = startDir.native(),
        bp::extend::on_setup = [&handles](auto& start) {
            start.startup_info.hStdInput = handles[0];
            start.startup_info.hStdOutput = handles[1];
            start.startup_info.hStdError = handles[2];
            start.startup_info.dwFlags |= STARTF_USESTDHANDLES;
        });
}

}  // namespace

int exitCodeAsSeen(int code) noexcept { return code; }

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

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(const std::string& commandLine, const boost::filesystem::path& startDir,
                           const StreamTarget& out, ProcessJob* job)
    : impl(std::make_unique<Impl>()) {
    impl->child = startTask(commandLine, startDir, out, job);
}

ChildProcess::ChildProcess(const boost::filesystem::path& program,
                           const std::vector<std::string>& args, const LaunchOptions& options)
    : impl(std::make_unique<Impl>()) {
    // The program's name always quoted, the arguments where needed: each reaches the program's
    // C runtime unchanged, an empty one included.
    bool utf8 = true;
    for (const std::string& arg : args) utf8 = utf8 && isUtf8(arg);
    std::string line = quoteArgument(pathText(program, utf8));
    for (const std::string& arg : args) line += ' ' + quoteArgumentIfNeeded(arg);
    impl->child = startProgram(line, options);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

bool ChildProcess::valid() const noexcept { return impl != nullptr && !impl->released; }

bool ChildProcess::leadsGroup() const noexcept { return false; }

long ChildProcess::id() const noexcept { return valid() ? static_cast<long>(impl->child.id()) : 0; }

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

void ChildProcess::terminate() noexcept {
    if (valid() && !impl->ended && impl->child.valid()) {
        TerminateProcess(impl->child.native_handle(), 1);
    }
}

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
