#include "relay/OutputRelay.h"

#include <stdexcept>

namespace kv {

// Placeholder until the relay lands: only the inactive relay works.
OutputRelay::OutputRelay(const char* instanceName, std::ostream& stream) : out(&stream) {
    if (instanceName != nullptr) throw std::logic_error("output relay not built yet");
}
OutputRelay::~OutputRelay() = default;
void OutputRelay::join() {}
void OutputRelay::readLoop() {}
void OutputRelay::writeLoop() {}
void OutputRelay::guarded(void (OutputRelay::*)(), std::exception_ptr&) noexcept {}
void OutputRelay::closeReader() {}

}  // namespace kv
