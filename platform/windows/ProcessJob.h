#pragma once
// The Windows side of platform::ProcessJob, for the start of a process into it.

#include <windows.h>

#include <ostream>

#include "platform/ProcessJob.h"

namespace kv::platform {

struct ProcessJob::Impl {
    HANDLE job = nullptr;
    std::ostream* notices = nullptr;
    const char* program = "";
    bool noticed = false;

    // Puts the process `process`, created suspended, in the job. A process that cannot be put
    // there runs outside it; the first such failure is noticed.
    void add(HANDLE process) noexcept;
};

}  // namespace kv::platform
