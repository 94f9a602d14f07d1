// A runner whose standard output nobody reads holds the peer back instead of keeping its text:
// its memory stays near the relay queue's bound however much text the peer offers, and the text
// comes out whole and in order once someone reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "support/KvPeerSupport.h"
#include "support/RelaySupport.h"
#include "support/TestSupport.h"
#include "support/posix/Processes.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTextBytes = std::size_t{96} << 20;
// What the runner may grow by while it holds the peer back: well above the queue's bound, far
// below the text (in a sanitizer's build, whose shadow memory grows with it, still below).
constexpr long kGrowthLimitKb = 16 * 1024 * KV_SANITIZER_MEMORY_FACTOR;

// A field of /proc/PID/status in kB ("VmHWM"), -1 when it cannot be read.
long statusKb(long pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Reads `fd` to its end, each read waiting up to a minute for data; false if one never came.
bool readToEnd(int fd, std::string& into) {
    char buffer[1 << 16];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(got));
    }
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(RelayStalledStdout, ARunnerWhoseOutputNobodyReadsHoldsThePeerBackAndLosesNothing) {
    TempDir dir;
    fs::create_directory(dir / "out");
    writeFile(dir / "p.xml", kvhTaskProfile({{"a", "", "quick"}}));
    peer::PeerSegments peer(uniqueInstanceName("stalled"));
    // Standard output on a named pipe whose reader reads nothing until the peer is held back.
    const fs::path pipe = dir / "stdout.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const Descriptor reader{::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(reader.fd, 0);
    platform::ChildProcess runner = startRunner(
        {"p.xml", peer.instanceName()}, dir.path(), platform::StreamTarget::nullDevice(),
        platform::StreamTarget::file(pipe), platform::StreamTarget::nullDevice());
    ASSERT_TRUE(peer.takeReport(60s).has_value());
    // The run is over; what the runner holds from now on is the relay's.
    const long before = statusKb(runner.id(), "VmHWM");
    ASSERT_GT(before, 0);

    const std::string text = numberedText(kTextBytes);
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> heldBack{false};
    peer::PutResult rest = peer::PutResult::timedOut;
    std::thread flood([&] {
        // Until a block stays in the slot; the last line goes with the finished mark.
        taken = putUntilHeld(peer, std::string_view(text).substr(0, text.size() - 16), 2s);
        heldBack = true;
        // Taken once the pipe is read.
        rest = peer.putText(std::string_view(text).substr(taken), true, 60s);
    });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{flood};

    ASSERT_TRUE(waitFor([&] { return heldBack.load(); }, 300s));
    const long peak = statusKb(runner.id(), "VmHWM");
    EXPECT_LT(taken.load(), text.size() / 2) << "the runner took the text while nobody read it";
    EXPECT_LT(peak - before, kGrowthLimitKb)
        << "the runner grew from " << before << " kB to " << peak << " kB";

    std::string got;
    ASSERT_TRUE(readToEnd(reader.fd, got)) << got.size() << " bytes came";
    ASSERT_TRUE(waitFor([&] {
        std::error_code ec;
        return !runner.running(ec);
    }));
    EXPECT_EQ(runner.exitStatus(), 0);
    flood.join();
    EXPECT_EQ(rest, peer::PutResult::delivered);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "differs at byte " << firstDifference(got, text);
}

}  // namespace
}  // namespace kv::test
