#pragma once
// How one task ended, as far as KvPeer can tell: the one type every report reads. The outcome
// the pictures colour is derived from it by outcomeOf, and every report's words for it come
// from endText.

#include <cstdint>
#include <string>

namespace kv::kvpeer {

// Values are never reused.
enum class TaskEndKind {
    exited,         // reported with an exit code
    signalled,      // reported as ended by a signal (POSIX: the runner reports -N)
    timedOut,       // still running when --timeout cut the run off
    interrupted,    // still running when a stop request cut the run off
    neverReported,  // the runner ended (or failed) before reporting it
    timeLimit,      // reported, after its launcher stopped it at --task-timeout
};

// What else is known of how a task came to its end, beside the end itself. Each is a bit of its
// own, never reused, so that a task can carry several.
enum class TaskMark : std::uint32_t {
    flaky = 1U << 0,  // failed at first, passed on a later attempt
};

class TaskMarks {
  public:
    bool has(TaskMark mark) const noexcept { return (bits & bit(mark)) != 0; }
    void set(TaskMark mark, bool on = true) noexcept {
        bits = on ? bits | bit(mark) : bits & ~bit(mark);
    }
    bool empty() const noexcept { return bits == 0; }

  private:
    static std::uint32_t bit(TaskMark mark) noexcept { return static_cast<std::uint32_t>(mark); }
    std::uint32_t bits = 0;
};

struct TaskEnd {
    TaskEndKind kind = TaskEndKind::neverReported;
    std::int32_t exitStatus = 0;  // as the runner reported it (exited, signalled, timeLimit)
    int signal = 0;               // signalled: the signal's number
    TaskMarks marks;

    bool reported() const noexcept {
        return kind == TaskEndKind::exited || kind == TaskEndKind::signalled ||
               kind == TaskEndKind::timeLimit;
    }
    bool failed() const noexcept { return kind != TaskEndKind::exited || exitStatus != 0; }
};

// How a task ended, as the pictures colour it. Values are never reused.
enum class Outcome { passed, failed, timedOut, interrupted, notReported };
Outcome outcomeOf(const TaskEnd& end) noexcept;
// "passed", "failed", "timed out", "interrupted", "not reported".
const char* outcomeName(Outcome outcome) noexcept;

// Which words endText uses where the reports differ.
enum class EndWords {
    // "exit 3", "signal SIGSEGV", "timed out" (the run's limit or the task's own),
    // "interrupted", "never reported": the console, the JSON status, JUnit's errors, the
    // pictures. A task stopped at its time limit is "timed out" everywhere: its launcher's exit
    // code says nothing the words do not.
    brief,
    // As brief, but an exit as "exit code 3": JUnit's failure message.
    exitCode,
};
std::string endText(const TaskEnd& end, EndWords words = EndWords::brief);

}  // namespace kv::kvpeer
