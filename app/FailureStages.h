#pragma once
// The stages at which a run can fail, each with the exit code the runner returns and the start
// of the one line it prints. The runner, KvPeer's messages and help, and the tests all read this
// table; peers outside this tree know the codes and prefixes, so those never change.

#include <cstddef>

namespace kv {

enum class Stage : std::size_t {
    ProfileCheck,  // the profile path names nothing
    ProfileLoad,   // the profile cannot be read or is malformed
    TaskRun,       // a task cannot be started or watched
    HandOff,       // the wait tool cannot be started or waited for
    OutputRelay,   // relaying the peer's text failed
    General,       // anything else, e.g. a segment that does not exist
    Unexpected,    // a failure of unknown kind
};

struct FailureStage {
    Stage stage;
    int code;            // the runner's exit code
    const char* prefix;  // the start of its line on standard output (the whole line for Unexpected)
    const char* name;    // how KvPeer and the documentation name the stage
};

inline constexpr FailureStage kFailureStages[] = {
    {Stage::ProfileCheck, -1, "profile error: ", "profile check"},
    {Stage::ProfileLoad, -2, "profile format error: ", "profile load"},
    {Stage::TaskRun, -3, "task execution error: ", "task run"},
    {Stage::HandOff, -4, "wait error: ", "results hand-off"},
    {Stage::OutputRelay, -5, "Output error: ", "output relay"},
    {Stage::General, -10, "general error: ", "other (general error)"},
    {Stage::Unexpected, -20, "unexpected error...", "other (unexpected error)"},
};

constexpr const FailureStage& failureStage(Stage stage) {
    return kFailureStages[static_cast<std::size_t>(stage)];
}

namespace detail {
constexpr bool stagesInOrder() {
    for (std::size_t i = 0; i < sizeof kFailureStages / sizeof kFailureStages[0]; ++i) {
        if (static_cast<std::size_t>(kFailureStages[i].stage) != i) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::stagesInOrder(), "kFailureStages is indexed by Stage");

}  // namespace kv
