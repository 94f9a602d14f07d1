// The one owner of a POSIX descriptor: it closes what it holds exactly once, when it lets go of
// it, and never what it gave away. Each case holds the write end of a pipe, so that the read
// end tells whether that end is still open (a read sees the end of the file only once every
// write end is closed), whatever number a later open reuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/UniqueFd.h"

namespace kv::test {
namespace {

using platform::UniqueFd;

// A pipe whose write end is given away to the case; the read end, non-blocking, is the probe.
class Pipe {
  public:
    Pipe() {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            reader.reset(ends[0]);
            writer.reset(ends[1]);
        }
    }
    // The write end, once, for the case to own.
    int takeWriter() noexcept { return writer.release(); }

    // Whether the write end is still open: a read finds no data but no end of the file either.
    bool writerOpen() const {
        char byte = 0;
        const ssize_t got = ::read(reader.get(), &byte, 1);
        return got < 0 && errno == EAGAIN;
    }

  private:
    UniqueFd reader;
    UniqueFd writer;
};

class UniqueFdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(first.writerOpen());
        ASSERT_TRUE(second.writerOpen());
    }
    Pipe first;
    Pipe second;
};

TEST_F(UniqueFdTest, ClosesWhatItHoldsOnDestruction) {
    {
        const UniqueFd owner(first.takeWriter());
        EXPECT_TRUE(owner.valid());
        EXPECT_TRUE(first.writerOpen());
    }
    EXPECT_FALSE(first.writerOpen());
}

TEST_F(UniqueFdTest, HoldsNothingForANegativeNumber) {
    const UniqueFd empty;
    const UniqueFd failedOpen(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(failedOpen.valid());
    EXPECT_EQ(failedOpen.get(), -1);
}

TEST_F(UniqueFdTest, AMoveHandsTheDescriptorOnAndTheMovedFromClosesNothing) {
    const int fd = first.takeWriter();
    UniqueFd moved;
    {
        UniqueFd original(fd);
        moved = UniqueFd(std::move(original));
        EXPECT_FALSE(original.valid());
    }
    EXPECT_TRUE(first.writerOpen()) << "the moved-from owner closed the descriptor";
    EXPECT_EQ(moved.get(), fd);
    {
        const UniqueFd last(std::move(moved));
        EXPECT_FALSE(moved.valid());
        EXPECT_TRUE(first.writerOpen());
    }
    EXPECT_FALSE(first.writerOpen());
}

TEST_F(UniqueFdTest, AMoveAssignmentClosesWhatTheTargetHeld) {
    UniqueFd target(first.takeWriter());
    UniqueFd source(second.takeWriter());
    target = std::move(source);
    EXPECT_FALSE(first.writerOpen());
    EXPECT_TRUE(second.writerOpen());
    // Onto itself: the descriptor stays held (through a reference, as a generic swap would).
    UniqueFd& same = target;
    target = std::move(same);
    EXPECT_TRUE(target.valid());
    EXPECT_TRUE(second.writerOpen());
    target = UniqueFd();
    EXPECT_FALSE(second.writerOpen());
}

TEST_F(UniqueFdTest, ResetClosesTheOldDescriptorAndTakesTheNew) {
    UniqueFd owner(first.takeWriter());
    const int next = second.takeWriter();
    owner.reset(next);
    EXPECT_FALSE(first.writerOpen());
    EXPECT_EQ(owner.get(), next);
    owner.reset();
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(second.writerOpen());
}

TEST_F(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
    const int fd = first.takeWriter();
    int released = -1;
    {
        UniqueFd owner(fd);
        released = owner.release();
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(first.writerOpen());
    ::close(released);
    EXPECT_FALSE(first.writerOpen());
}

// In a child of its own, since it closes a standard stream: the descriptor that an open gives
// in place of a closed standard input moves above 2, close-on-exec, and 0 is free again.
TEST(UniqueFdStandardStreams, ADescriptorThatCameAsAStandardStreamMovesAboveThem) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDIN_FILENO);
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened != STDIN_FILENO) ::_exit(10);
        const UniqueFd own = platform::offStandardStreams(opened);
        if (own.get() <= 2) ::_exit(11);
        if ((::fcntl(own.get(), F_GETFD) & FD_CLOEXEC) == 0) ::_exit(12);
        if (::fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: the open did not take 0; 11: not moved; 12: not close-on-exec; 13: 0 not freed";
}

TEST(UniqueFdStandardStreams, ADescriptorAboveThemStaysAsItIs) {
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(opened, 2);
    const UniqueFd own = platform::offStandardStreams(opened);
    EXPECT_EQ(own.get(), opened);
    EXPECT_FALSE(platform::offStandardStreams(-1).valid());
}

}  // namespace
}  // namespace kv::test
