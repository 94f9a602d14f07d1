#pragma once
// The exit codes that KvPeer and its launcher KvLaunch give of their own, beside a task's own
// code and the runner's (app/FailureStages.h holds the runner's stages). Header only, so that
// KvLaunch, which links kvlaunchshared alone, reads the same table as KvPeer; KvPeer's help text
// takes its numbers from here.

namespace kv::exitcodes {

// A command line that cannot be used. KvPeer: also a report name that it refuses and a choice
// of tasks that it cannot make (--select, --rerun-failed).
inline constexpr int kBadCommandLine = 2;
// A time limit ended it, as timeout(1) has it: KvPeer's --timeout ended the run, or KvLaunch's
// --task-timeout ended the tool's last attempt.
inline constexpr int kTimedOut = 124;
// KvPeer could not set the run up (segments, output files, the runner's start), or the run
// passed and only a report file could not be written.
inline constexpr int kSetupFailed = 125;
// KvLaunch could not start the tool (or failed before it could).
inline constexpr int kCannotStart = 127;

}  // namespace kv::exitcodes
