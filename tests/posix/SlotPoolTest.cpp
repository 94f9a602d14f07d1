// KvPeer's job slots: its own FIFO holds the slots it was given; the slot of a launcher that
// ended without giving it back (killed outright) comes back, and only then; a make's jobserver
// that make did not hand on is refused with a message that says why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "support/TestSupport.h"
#include "tools/kvpeer/run/SlotPool.h"

namespace kv::test {
namespace {

// The free slots of a pool, taken out through the name launchers open.
std::size_t takeAll(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return 0;
    std::size_t count = 0;
    char byte;
    while (::read(fd, &byte, 1) == 1) ++count;
    ::close(fd);
    return count;
}

TEST(SlotPool, SlotOfAnEndedHolderComesBack) {
    TempDir dir;
    kvpeer::SlotPool pool(dir / "slots", 3);
    EXPECT_EQ(takeAll(pool.path()), 3u);
    // Two holders, as the channel names them: one runs on, one is killed.
    StartedProgram alive(programPath("kvh_task"), {"--sleep=600000"}, dir.path());
    StartedProgram killed(programPath("kvh_task"), {"--sleep=600000"}, dir.path());
    pool.taken(alive.id());
    pool.taken(killed.id());
    pool.taken(::getpid());
    pool.givenBack(::getpid());
    EXPECT_EQ(pool.reclaim(), 0u);
    ::kill(static_cast<pid_t>(killed.id()), SIGKILL);
    killed.finish();
    EXPECT_EQ(pool.reclaim(), 1u);
    EXPECT_EQ(pool.held(), 1u);
    EXPECT_EQ(takeAll(pool.path()), 1u);
    EXPECT_EQ(pool.reclaim(), 0u) << "a slot comes back once";
}

// Launchers take a slot and give it back one byte at a time, as many times as there are tasks;
// with the most slots -j takes, a give-back must never find the pipe full (a launcher would wait
// in its write for ever).
TEST(SlotPool, TheMostSlotsAreTakenAndGivenBackWithoutWaiting) {
    TempDir dir;
    kvpeer::SlotPool pool(dir / "slots", kvpeer::kMostJobSlots);
    const int fd = ::open(pool.path().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char byte = 0;
    std::size_t givenBack = 0;
    for (std::size_t round = 0; round < 3 * kvpeer::kMostJobSlots; ++round) {
        ASSERT_EQ(::read(fd, &byte, 1), 1) << round;
        if (::write(fd, &byte, 1) != 1) break;
        ++givenBack;
    }
    EXPECT_EQ(givenBack, 3 * kvpeer::kMostJobSlots);
    ::close(fd);
    EXPECT_EQ(takeAll(pool.path()), kvpeer::kMostJobSlots);
}

TEST(SlotPool, MakesJobserverIsUsedOnlyWhenMakeHandedItOn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        kvpeer::SlotPool pool(kvpeer::MakeJobserver{"", fds[0], fds[1]});
        // The launchers reach the pipe through /proc; what goes in there comes out of make's end.
        const int writer = ::open(pool.path().c_str(), O_WRONLY);
        ASSERT_GE(writer, 0) << pool.path();
        ASSERT_EQ(::write(writer, "+", 1), 1);
        ::close(writer);
        char byte = 0;
        EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    try {
        kvpeer::SlotPool pool(kvpeer::MakeJobserver{"", fds[0], fds[1]});
        FAIL() << "closed descriptors were taken";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), "'+'")) << e.what();
    }
}

}  // namespace
}  // namespace kv::test
