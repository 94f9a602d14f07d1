#include "platform/windows/ProcessJob.h"

#include <new>
#include <system_error>

namespace kv::platform {

namespace {

// Breakaway stays allowed: a process that asks to leave the job (CREATE_BREAKAWAY_FROM_JOB)
// still starts, as it did before there was a job.
bool setLimits(HANDLE job, DWORD flags) noexcept {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = flags | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != 0;
}

}  // namespace

void ProcessJob::Impl::add(HANDLE process) noexcept {
    if (job != nullptr && AssignProcessToJobObject(job, process)) return;
    const DWORD error = job != nullptr ? GetLastError() : ERROR_INVALID_HANDLE;
    if (noticed || notices == nullptr) return;
    noticed = true;
    try {
        *notices << program << ": the processes it starts run outside a job of their own ("
                 << std::system_category().message(static_cast<int>(error))
                 << "), so they may outlive it" << std::endl;
    } catch (...) {
        // A notice that cannot be written changes nothing about the run.
    }
}

ProcessJob::ProcessJob(std::ostream& notices, const char* program) noexcept
    : impl(new (std::nothrow) Impl) {
    if (impl == nullptr) return;
    impl->notices = &notices;
    impl->program = program;
    // Not inheritable (null security attributes): a child holding the handle would keep the job,
    // and so everything in it, alive after its owner's end.
    impl->job = CreateJobObjectW(nullptr, nullptr);
    if (impl->job != nullptr && !setLimits(impl->job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
        CloseHandle(impl->job);
        impl->job = nullptr;
    }
}

ProcessJob::~ProcessJob() {
    if (impl != nullptr && impl->job != nullptr) CloseHandle(impl->job);
}

void ProcessJob::release() noexcept {
    if (impl != nullptr && impl->job != nullptr) setLimits(impl->job, 0);
}

void ProcessJob::terminate() noexcept {
    if (impl != nullptr && impl->job != nullptr) TerminateJobObject(impl->job, 1);
}

bool ProcessJob::active() noexcept {
    if (impl == nullptr || impl->job == nullptr) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return QueryInformationJobObject(impl->job, JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr) != 0 &&
           accounting.ActiveProcesses > 0;
}

}  // namespace kv::platform
