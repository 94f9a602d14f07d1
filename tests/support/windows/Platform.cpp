/*
 * Answers the tests' questions about processes through short-lived handles and a snapshot of the
 * process list, closing each handle before returning.
 */
#include "support/Platform.h"

#include <windows.h>
// (after windows.h, which it needs)
#include <tlhelp32.h>

namespace kv::test {

std::string systemErrorText(int code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    // The length comes from FormatMessageA and is 0 when it finds no text, which gives an empty
    // string.
    std::string text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

bool processGone(long pid) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    // A timeout of 0 polls without blocking; a process handle is signalled once its process has
    // ended.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Windows has no zombies to reap, so a child needs no check of its own.
bool childEnded(long pid) { return processGone(pid); }

long parentOf(long pid) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry{};
    // Process32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    long parent = 0;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
            parent = static_cast<long>(entry.th32ParentProcessID);
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

void endProcess(long pid, unsigned exitCode) {
    const HANDLE process =
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    // TerminateProcess only starts the ending, so up to ten seconds are spent waiting for it; this
    // is why the handle also asks for SYNCHRONIZE.
    if (TerminateProcess(process, exitCode)) WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

}  // namespace kv::test
