#pragma once
// A job: a set of started processes that ends with its owner, however the owner ends, unless it
// was released first. Windows: a job object with the kill-on-close limit, so that a process
// ended from outside still takes what it started with it. POSIX: nothing; process groups and the
// parent-death signal do that work there (LaunchOptions).
// platform/posix/ and platform/windows/ hold the two implementations; the build picks one.

#include <iosfwd>
#include <memory>

namespace kv::platform {

class ProcessJob {
  public:
    // Windows: creates the job; its handle is not inherited. `notices` gets one line, beginning
    // with `program` and a colon, the first time a process cannot be put in the job (the process
    // then runs outside it, as it would without one: typically a caller already in a job that
    // forbids nesting). Never throws: a job that cannot be created holds nothing, which the
    // first start then says.
    ProcessJob(std::ostream& notices, const char* program) noexcept;

    // Closes the job: unless released, every process still in it is ended (exit code 1).
    // Never throws.
    ~ProcessJob();

    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    // Takes the limit off: the processes in the job outlive it. Never throws.
    void release() noexcept;

    // Ends every process in the job at once (exit code 1). Never throws.
    void terminate() noexcept;

    // Whether any process in the job still runs; POSIX: false. Never throws.
    bool active() noexcept;

    struct Impl;
    // For the start of a process into the job (platform/windows/ChildProcess.cpp).
    Impl* state() noexcept { return impl.get(); }

  private:
    std::unique_ptr<Impl> impl;
};

}  // namespace kv::platform
