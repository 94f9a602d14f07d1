/*
 * Converts narrow text to UTF-16, trying strict UTF-8 first and the ANSI code page when that
 * fails.
 */
#include "platform/windows/WideText.h"

#include <windows.h>

namespace kv::platform {

namespace {

std::wstring convert(UINT codePage, DWORD flags, std::string_view text, bool& ok) {
    ok = true;
    // Empty text must count as success: MultiByteToWideChar returns 0 for a zero length, as for an
    // error.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        ok = false;
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(codePage, flags, text.data(), length, wide.data(), needed);
    return wide;
}

}  // namespace

std::wstring widen(std::string_view text) {
    bool ok = false;
    // Without the flag, invalid bytes would be replaced or dropped and the fallback skipped.
    std::wstring wide = convert(CP_UTF8, MB_ERR_INVALID_CHARS, text, ok);
    if (ok) return wide;
    return convert(CP_ACP, 0, text, ok);
}

}  // namespace kv::platform
