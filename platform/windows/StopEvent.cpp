/*
 * Derives the stop event's name from the instance name.
 */
#include "platform/windows/StopEvent.h"

#include <algorithm>

#include "platform/windows/WideText.h"

namespace kv::platform {

std::wstring stopEventName(const std::string& instanceName) {
    std::wstring name = widen(instanceName);
    // Done before the prefix is added, whose own backslash must stay.
    std::replace(name.begin(), name.end(), L'\\', L'_');
    return L"Local\\KvTaskRunner-stop-" + name;
}

}  // namespace kv::platform
