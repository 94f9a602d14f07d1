#pragma once
// What the tests expect differently on Windows and on POSIX, gathered here so that test bodies
// test one condition (a constant) instead of carrying their own #ifdefs.

#include <string>

namespace kv::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Whether a program's standard streams write a line end as CR LF (the Windows C runtime's text
// mode, which the runner's console output keeps).
inline constexpr bool kCrLfLineEnds = kWindows;

// How KvPeer names the end of a task that wrote through a null pointer (kvh_task --crash): the
// access violation's exception code on Windows, the signal on POSIX.
inline constexpr const char* kCrashDescription = kWindows ? "exit -1073741819" : "signal SIGSEGV";

// The system's own text for an error code: on Windows its message table (neutral language, line
// ends removed), on POSIX strerror.
std::string systemErrorText(int code);

}  // namespace kv::test
