#include "app/HandOff.h"

#include <stdexcept>

namespace kv {

// Placeholder until the hand-off lands.
std::string waitToolCommandLine(const std::string&, const std::string&) {
    throw std::logic_error("hand-off not built yet");
}
void handOffResults(const std::string&) { throw std::logic_error("hand-off not built yet"); }

}  // namespace kv
