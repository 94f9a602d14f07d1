#include "tools/kvpeer/format/Console.h"

#include "tools/kvpeer/format/SafeText.h"

namespace kv::kvpeer {

void Console::print(const std::string& text) {
    if (status != nullptr) out << status->statusEraser();
    out << text << std::flush;
}

void Console::say(const std::string& message) {
    err << "KvPeer: " << terminalSafe(message) << std::endl;
}

void Console::warn(const std::string& message) {
    err << "KvPeer: warning: " << terminalSafe(message) << std::endl;
}

void Console::errorLine(const std::string& line) {
    // Not at the end of a status line.
    if (status != nullptr && status->statusShown()) err << '\n';
    err << line << std::endl;
}

}  // namespace kv::kvpeer
