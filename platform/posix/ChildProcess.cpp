#include "platform/ChildProcess.h"

#include <stdexcept>

namespace kv::platform {

// Placeholder until the POSIX process layer lands.
struct ChildProcess::Impl {};

OutputTarget OutputTarget::nullDevice() { return OutputTarget(); }
OutputTarget OutputTarget::file(boost::filesystem::path p) {
    OutputTarget t;
    t.isNull = false;
    t.path = std::move(p);
    return t;
}

ChildProcess::ChildProcess() noexcept = default;
ChildProcess::ChildProcess(const std::string&, const boost::filesystem::path&, const OutputTarget&) {
    throw std::logic_error("process layer not built yet");
}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
bool ChildProcess::valid() const noexcept { return impl != nullptr; }
bool ChildProcess::running(std::error_code&) { throw std::logic_error("not built yet"); }
int ChildProcess::exitStatus() const noexcept { return kStillActive; }
void ChildProcess::wait() { throw std::logic_error("not built yet"); }

}  // namespace kv::platform
