// A task's end: the outcome the pictures derive from it and the words every report says it in,
// one case per kind of end.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/TestSupport.h"
#include "tools/kvpeer/run/TaskEnd.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::test {
namespace {

using namespace kvpeer;

struct EndCase {
    std::string name;
    TaskEnd end;
    Outcome outcome;
    std::string brief;     // the console, the JSON status, JUnit's errors, the pictures
    std::string exitCode;  // JUnit's failure message
    bool reported;
    bool failed;
};

TaskEnd endOf(TaskEndKind kind, std::int32_t status = 0, int signal = 0) {
    TaskEnd end;
    end.kind = kind;
    end.exitStatus = status;
    end.signal = signal;
    return end;
}

class TaskEndWords : public ::testing::TestWithParam<EndCase> {};

TEST_P(TaskEndWords, EachEndHasOneOutcomeAndTheWordsOfEachReport) {
    const EndCase& c = GetParam();
    if (c.end.kind == TaskEndKind::signalled && signalOfExitStatus(c.end.exitStatus) == 0) {
        GTEST_SKIP() << "no signals here";
    }
    EXPECT_EQ(outcomeOf(c.end), c.outcome);
    EXPECT_EQ(endText(c.end), c.brief);
    EXPECT_EQ(endText(c.end, EndWords::brief), c.brief);
    EXPECT_EQ(endText(c.end, EndWords::exitCode), c.exitCode);
    EXPECT_EQ(c.end.reported(), c.reported);
    EXPECT_EQ(c.end.failed(), c.failed);

    // A mark beside the end changes none of it.
    TaskEnd marked = c.end;
    marked.marks.set(TaskMark::flaky);
    EXPECT_EQ(outcomeOf(marked), c.outcome);
    EXPECT_EQ(endText(marked), c.brief);
    EXPECT_EQ(marked.failed(), c.failed);
}

INSTANTIATE_TEST_SUITE_P(
    TaskEnd, TaskEndWords,
    ::testing::Values(
        EndCase{"Passed", endOf(TaskEndKind::exited, 0), Outcome::passed, "exit 0", "exit code 0",
                true, false},
        EndCase{"ExitCode", endOf(TaskEndKind::exited, 3), Outcome::failed, "exit 3", "exit code 3",
                true, true},
        // A tool's own 124 is an exit code like any other; only its launcher's word is a limit.
        EndCase{"Own124", endOf(TaskEndKind::exited, 124), Outcome::failed, "exit 124",
                "exit code 124", true, true},
        EndCase{"NegativeExitCode", endOf(TaskEndKind::exited, -2), Outcome::failed, "exit -2",
                "exit code -2", true, true},
        EndCase{"Signalled", endOf(TaskEndKind::signalled, -SIGSEGV, SIGSEGV), Outcome::failed,
                "signal SIGSEGV", "signal SIGSEGV", true, true},
        EndCase{"TaskTimeLimit", endOf(TaskEndKind::timeLimit, 124), Outcome::timedOut, "timed out",
                "timed out", true, true},
        EndCase{"RunTimedOut", endOf(TaskEndKind::timedOut), Outcome::timedOut, "timed out",
                "timed out", false, true},
        EndCase{"Interrupted", endOf(TaskEndKind::interrupted), Outcome::interrupted, "interrupted",
                "interrupted", false, true},
        EndCase{"NeverReported", endOf(TaskEndKind::neverReported), Outcome::notReported,
                "never reported", "never reported", false, true}),
    CaseName());

TEST(TaskEnd, AMarkIsSetAndClearedAgain) {
    TaskMarks marks;
    EXPECT_TRUE(marks.empty());
    EXPECT_FALSE(marks.has(TaskMark::flaky));
    marks.set(TaskMark::flaky);
    EXPECT_TRUE(marks.has(TaskMark::flaky));
    EXPECT_FALSE(marks.empty());
    marks.set(TaskMark::flaky, false);
    EXPECT_FALSE(marks.has(TaskMark::flaky));
    EXPECT_TRUE(marks.empty());
}

}  // namespace
}  // namespace kv::test
