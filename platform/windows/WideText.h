#pragma once
// Narrow text to the UTF-16 of the wide Windows functions.

#include <string>
#include <string_view>

namespace kv::platform {

// `text` as UTF-8 when it is valid UTF-8, otherwise in the ANSI code page (the narrow functions'
// own reading). Throws std::bad_alloc only.
std::wstring widen(std::string_view text);

}  // namespace kv::platform
