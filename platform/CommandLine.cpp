#include "platform/CommandLine.h"

#include <stdexcept>

namespace kv {

// Placeholders until the command-line rules land.
std::string quoteArgument(std::string_view) { throw std::logic_error("not built yet"); }
std::string quoteArgumentIfNeeded(std::string_view) { throw std::logic_error("not built yet"); }
std::vector<std::string> splitCommandLine(std::string_view) {
    throw std::logic_error("not built yet");
}

}  // namespace kv
