/*
 * Carries paths between narrow text and the native UTF-16 of Windows: incoming text goes through
 * widen, outgoing text is UTF-8 on request, and program arguments come from the wide command line
 * where it can be split.
 */
#include "platform/PathText.h"

#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>

#include "platform/windows/WideText.h"

namespace kv::platform {

boost::filesystem::path pathFromText(const std::string& text) {
    return boost::filesystem::path(widen(text));
}

std::string pathText(const boost::filesystem::path& path, bool utf8) {
    if (!utf8) return path.string();
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    // This call only measures: with an explicit length the count includes no terminating NUL, and
    // 0 means failure, which ends as an empty string.
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
    }
    return text;
}

// The narrow argv is the C runtime's ANSI reading of the wide command line.
boost::filesystem::path argumentPath(int index, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return boost::filesystem::path(argv[index]);
    boost::filesystem::path path =
        index < count ? boost::filesystem::path(wide[index]) : boost::filesystem::path(argv[index]);
    // One block holds the whole argument array, so one call frees it, after path has copied its
    // string.
    LocalFree(wide);
    return path;
}

}  // namespace kv::platform
