// What KvPeer and its launcher share as text: the launcher's words (written by one, read back by
// the other), the MAKEFLAGS the launcher hands a tool, the jobserver KvPeer finds in its own
// MAKEFLAGS, and the channel's lines as launchers append them.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/launch/ChannelReader.h"
#include "tools/kvpeer/run/SlotPool.h"
#include "tools/launcher/Channel.h"
#include "tools/launcher/LaunchCommand.h"

namespace kv::test {
namespace {

using launch::LaunchCommand;

// Each command goes through launchOptionWords and back through parseLaunchArguments, then is
// compared field by field. A field added to LaunchCommand is covered only once it has a value in
// `every` and a comparison of its own below.
TEST(LaunchCommand, WordsReadBackAsWritten) {
    LaunchCommand every;
    every.position = 12;
    every.channel = "/tmp/run/channel";
    every.slots = "/tmp/run/slots";
    every.jobs = 16;
    // 2.5 and 0.25 have exact binary forms, so the exact comparisons below do not depend on how
    // decimal text is rounded.
    every.taskTimeout = 2.5;
    every.grace = 0.25;
    every.retries = 3;
    every.captureStderr = true;
    every.slurm = true;
    every.jobName = "the id";
    // The blank in the second argument shows that each srun argument travels as one word and is
    // not split again.
    every.srunArgs = {"--partition=ci", "--comment=a b"};
    LaunchCommand slurmWithoutName;
    slurmWithoutName.slurm = true;
    for (const LaunchCommand& written : {LaunchCommand(), every, slurmWithoutName}) {
        std::vector<std::string> args = launch::launchOptionWords(written);
        // The option words already end with the separator, so the tool and its arguments can
        // simply be appended.
        EXPECT_EQ(args.back(), "--");
        args.insert(args.end(), {"/abs/tool", "--", "caption"});
        const LaunchCommand read = launch::parseLaunchArguments(args);
        EXPECT_EQ(read.position, written.position);
        EXPECT_EQ(read.channel, written.channel);
        EXPECT_EQ(read.slots, written.slots);
        EXPECT_EQ(read.jobs, written.jobs);
        EXPECT_EQ(read.taskTimeout, written.taskTimeout);
        EXPECT_EQ(read.grace, written.grace);
        EXPECT_EQ(read.retries, written.retries);
        EXPECT_EQ(read.captureStderr, written.captureStderr);
        EXPECT_EQ(read.slurm, written.slurm);
        EXPECT_EQ(read.jobName, written.jobName);
        EXPECT_EQ(read.srunArgs, written.srunArgs);
        // A "--" of the tool's own stays the tool's.
        EXPECT_EQ(read.command, (std::vector<std::string>{"/abs/tool", "--", "caption"}));
    }
}

// Old -j and jobserver words are dropped, with or without a value and in either spelling. The new
// ones go behind the flags that are kept but ahead of "--", where the variable assignments begin.
// In the last case -j2 and the fifo word go, while -jX=1 stays because it follows "--".
TEST(LaunchCommand, MakeflagsKeepTheUsersFlagsAndNameOnlyThisJobserver) {
    struct Case {
        const char* existing;
        const char* expected;
    };
    const Case cases[] = {
        {"", "-j4 --jobserver-auth=5,6"},
        {"ks", "ks -j4 --jobserver-auth=5,6"},
        {" -j8 --jobserver-auth=3,4", "-j4 --jobserver-auth=5,6"},
        {"k -j --jobserver-fds=3,4 --no-print-directory",
         "k --no-print-directory -j4 --jobserver-auth=5,6"},
        {"s -j2 --jobserver-auth=fifo:/tmp/x -- CC=gcc -jX=1",
         "s -j4 --jobserver-auth=5,6 -- CC=gcc -jX=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        // 4 becomes -j4; 5 and 6 become the descriptor pair of --jobserver-auth.
        EXPECT_EQ(launch::jobserverMakeflags(c.existing, 4, 5, 6), c.expected);
    }
}

TEST(LaunchCommand, JobserverOfTheMakeThatRunsKvPeer) {
    struct Case {
        const char* makeflags;
        // Either `fifo` is empty and both descriptors are set, or `fifo` holds a path and both are
        // -1; nullopt means there is no jobserver to use.
        std::optional<kvpeer::MakeJobserver> expected;
    };
    // A -j count alone does not make a jobserver, and a matching word after "--" is part of a
    // variable's value, so it is ignored.
    const Case cases[] = {
        {"", std::nullopt},
        {"ks -j4", std::nullopt},
        {" -j4 --jobserver-auth=3,4", kvpeer::MakeJobserver{"", 3, 4}},
        {"-j4 --jobserver-fds=7,8", kvpeer::MakeJobserver{"", 7, 8}},
        {"-j4 --jobserver-auth=fifo:/tmp/GMfifo1", kvpeer::MakeJobserver{"/tmp/GMfifo1", -1, -1}},
        // The last word counts, as for make.
        {"--jobserver-auth=3,4 --jobserver-auth=5,6", kvpeer::MakeJobserver{"", 5, 6}},
        // "No jobserver" (negative descriptors) and other forms are not a jobserver here.
        {"-j4 --jobserver-auth=-2,-2", std::nullopt},
        {"-j4 --jobserver-auth=gmake_semaphore_1", std::nullopt},
        {"-- X=--jobserver-auth=3,4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.makeflags);
        const auto found = kvpeer::jobserverFromMakeflags(c.makeflags);
        // Must stop the test on a mismatch, since the lines below dereference both optionals.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->fifo, c.expected->fifo);
        EXPECT_EQ(found->readFd, c.expected->readFd);
        EXPECT_EQ(found->writeFd, c.expected->writeFd);
    }
}

TEST(LaunchCommand, RefusesWhatItCannotUse) {
    // The first three lack a tool or the separator. The others have both, so the option itself
    // must cause the throw: an unknown name, an empty or non-numeric value, a zero timeout, an
    // exponent, a negative grace, a fractional count, or an srun argument of the short form.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--"},
        {"/abs/tool"},
        {"--bogus", "--", "t"},
        {"--position=x", "--", "t"},
        {"--jobs=", "--", "t"},
        {"--task-timeout=0", "--", "t"},
        {"--task-timeout=1e3", "--", "t"},
        {"--grace=-1", "--", "t"},
        {"--retries=1.5", "--", "t"},
        {"--srun-arg=-p", "--", "t"},
    };
    for (const auto& args : cases) {
        // front() on an empty vector is undefined, so the empty case gets a label of its own.
        SCOPED_TRACE(args.empty() ? "nothing" : args.front());
        EXPECT_THROW(launch::parseLaunchArguments(args), std::invalid_argument);
    }
}

TEST(LaunchChannel, LinesReadBackAndOthersAreSkipped) {
    launch::ChannelEvent event;
    event.position = 7;
    event.pid = 4711;
    event.kind = launch::ChannelEventKind::end;
    event.attempt = 2;
    event.code = -9;
    event.micros = 1766112345678901;
    const std::string line = launch::channelLine(event);
    EXPECT_EQ(line, "7 4711 end 2 -9 1766112345678901\n");
    // The parser takes a line without its newline, so the newline is cut off first.
    const auto read = launch::parseChannelLine(line.substr(0, line.size() - 1));
    ASSERT_TRUE(read);
    // Writing the parsed event out again checks all six fields at once.
    EXPECT_EQ(launch::channelLine(*read), line);
    // In order: an empty line, a missing field, a kind that merely starts like a known one,
    // position 0 (positions count from 1), an extra word, and a code too large for 32 bits.
    for (const char* bad : {"", "7 4711 end 2 -9", "7 4711 ended 2 -9 1", "0 4711 end 2 -9 1",
                            "7 4711 end 2 -9 1 extra", "7 4711 end 2 99999999999 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(launch::parseChannelLine(bad));
    }
}

// Launchers append while KvPeer reads: a line is taken once it is complete, never twice.
TEST(LaunchChannel, ReaderTakesCompletedLinesOnce) {
    TempDir dir;
    const fs::path file = dir / "channel";
    kvpeer::ChannelReader reader(file);
    EXPECT_TRUE(reader.take().empty()) << "no file yet";
    // The second line has no newline yet, so only the first may be returned.
    writeFile(file, "1 10 start 1 0 5\n2 11 sta");
    auto events = reader.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].position, 1u);
    // The text begins with what was there before, so to the reader the file has only grown. Of the
    // three lines completed since, "not a line" is skipped without holding up the one after it,
    // which leaves two events.
    writeFile(file, "1 10 start 1 0 5\n2 11 start 1 0 6\nnot a line\n1 10 done 1 0 7\n");
    events = reader.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].position, 2u);
    EXPECT_EQ(events[1].kind, launch::ChannelEventKind::done);
    EXPECT_TRUE(reader.take().empty());
}

}  // namespace
}  // namespace kv::test
