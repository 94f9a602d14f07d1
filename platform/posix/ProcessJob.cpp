#include "platform/ProcessJob.h"

namespace kv::platform {

// Nothing to hold: the runner's tasks join its process group, which KvPeer and the runner's stop
// handling end as a whole.
struct ProcessJob::Impl {};

ProcessJob::ProcessJob(std::ostream&, const char*) noexcept {}
ProcessJob::~ProcessJob() = default;
void ProcessJob::release() noexcept {}
void ProcessJob::terminate() noexcept {}
bool ProcessJob::active() noexcept { return false; }

}  // namespace kv::platform
