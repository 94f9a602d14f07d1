#pragma once
// What the tests expect differently on Windows and on POSIX, gathered here so that test bodies
// test one condition (a constant) instead of carrying their own #ifdefs.

#include <csignal>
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

// How KvPeer names the end of a task that aborted (kvh_task --abort): the C runtime's exit code
// 3 on Windows, the signal on POSIX. (Not a crash: a sanitizer's handler would turn that into an
// exit code.)
inline constexpr const char* kAbortDescription = kWindows ? "exit 3" : "signal SIGABRT";

// The exit status the runner sees for kvh_task --abort: the C runtime's exit code 3 on Windows,
// the negative signal number on POSIX.
inline constexpr int kAbortExitStatus = kWindows ? 3 : -SIGABRT;

// What kvh_task --stdio finds as a task: on Windows no usable standard input or standard error;
// on POSIX the null device, and no other descriptor.
inline constexpr const char* kTaskStdioReport =
    kWindows ? "stdin read: error\nstderr write: error\n"
             : "stdin read: eof\nstderr write: ok\nstdin null: yes\nstderr null: yes\n"
               "open above 2:\n";

// The system's own text for an error code: on Windows its message table (neutral language, line
// ends removed), on POSIX strerror.
std::string systemErrorText(int code);

// Whether process `pid` has ended (on POSIX a zombie counts: who reaps it is not the test's
// affair) or never existed.
bool processGone(long pid);

// Whether the child `pid` of this process has ended, without reaping it (POSIX: a zombie that
// waitid sees; Windows: the process, which its parent's handle keeps, is signalled).
bool childEnded(long pid);

// The id of the parent of process `pid`; 0 when it cannot be told.
long parentOf(long pid);

// Ends process `pid` at once, from outside (POSIX: SIGKILL; Windows: TerminateProcess with
// `exitCode`). Does nothing when it has gone.
void endProcess(long pid, unsigned exitCode = 1);

}  // namespace kv::test
