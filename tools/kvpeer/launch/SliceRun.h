#pragma once
// The runners of a run cut into slices (run/SliceSchedule.h), as the run loop's one runner: each
// slice's runner reads its slice's profile (LaunchRun::writeSlice) under an instance of its own,
// and this takes the reports of them all, each matched to a task of its slice, and starts the
// next slice when the schedule says so. The first slice's runner is the primary: it prints
// KvPeer's lines and the text of --text (the OutputChannel on its segments) and lives until
// KvPeer's last block. Every other runner gets its last block as it starts, so that it ends once
// its tasks have; it prints into a file of the run's folder, whose lines (a failure of the runner
// itself) are said once it has ended.

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/Peer.h"
#include "platform/ChildProcess.h"
#include "tools/kvpeer/launch/LaunchRun.h"
#include "tools/kvpeer/run/RunLoop.h"
#include "tools/kvpeer/run/SliceSchedule.h"
#include "tools/kvpeer/system/PeerPlatform.h"

namespace kv::kvpeer {

struct SliceRunners {
    boost::filesystem::path runner;  // the runner program
    // The primary's instance, whose segments KvPeer made and writes its text to.
    peer::PeerSegments* primary = nullptr;
    // Makes the instance name of every other slice's runner.
    std::function<std::string()> instanceName;
    // Where each task (a position in the run model's profile, from 0) stands in the whole
    // profile (from 1), as the launchers name them.
    std::vector<std::size_t> positions;
    // The ids of the tasks, by the same positions, to match each runner's reports.
    std::vector<std::string> ids;
    // Says a line a runner other than the primary printed (its own failure).
    std::function<void(const std::string&)> runnerSaid;
};

class SliceRun : public RunnerControl {
  public:
    // Starts the first slice's runner. Throws what starting it throws.
    SliceRun(LaunchRun& launch, SliceSchedule& schedule, SliceRunners runners);
    // A runner still running is ended with every process of the run.
    ~SliceRun() override;
    SliceRun(const SliceRun&) = delete;
    SliceRun& operator=(const SliceRun&) = delete;

    // The launchers' events since the last call, by position in the whole profile: this takes
    // them from the channel as it waits for reports, to start slices in time.
    std::vector<launch::ChannelEvent> takeEvents();
    // How the runners ended, as one: the first that failed (by slice), else the primary's with
    // the failed tasks of them all. Once wait() has returned.
    const RunnerEnd& end() const noexcept { return ending; }

    double seconds() override;
    std::optional<peer::Report> takeReport(std::chrono::milliseconds limit) override;
    std::optional<std::size_t> reportedTask() override { return lastTask; }
    bool running() override;
    void passStop(int request) override;
    bool leftBehind() override;
    void kill() override;
    RunnerExit wait() override;
    void endWaitsWhen(std::function<bool()> check) override;

  private:
    struct Slice {
        std::size_t index = 0;
        std::unique_ptr<peer::PeerSegments> own;  // every slice's but the primary's
        peer::PeerSegments* segments = nullptr;
        platform::ChildProcess runner;
        std::vector<bool> reported;  // by place in the slice
        std::size_t failedReports = 0;
    };

    void start();
    // Starts the slices due, takes the launchers' news, retires runners that have ended.
    void look();
    void takeNews();
    // Ends the slice at `held` (its runner has ended and left no report): its end, its lines.
    void retire(std::size_t held);
    // Waits for the slice's runner; nullopt when its end could not be seen.
    std::optional<RunnerEnd> reap(Slice& slice);
    // Its end as it counts for the run: as seen, else by its failed reports.
    RunnerEnd endOf(const Slice& slice, const std::optional<RunnerEnd>& seen) const;
    // The report of slice `held`, matched to one of its tasks.
    peer::Report matched(std::size_t held, peer::Report report);

    LaunchRun& launchRun;
    SliceSchedule& schedule;
    SliceRunners setup;
    std::chrono::steady_clock::time_point started;
    std::deque<Slice> held;  // started, not retired; the primary first while it is held
    std::vector<std::optional<RunnerEnd>> ends;  // by slice
    std::vector<std::size_t> taskOfPosition;     // by position in the whole profile
    std::vector<launch::ChannelEvent> news;
    // Reports taken from runners seen gone, with their tasks, still to be handed on.
    std::deque<peer::Report> pending;
    std::deque<std::optional<std::size_t>> pendingTask;
    std::optional<std::size_t> lastTask;
    std::size_t nextLook = 0;  // the held slice looked at first
    std::chrono::steady_clock::time_point lastCheck;
    std::chrono::steady_clock::time_point lastHit;  // when a report was taken last
    bool failed = false;              // a runner other than the primary failed: the run ends
    std::function<bool()> stopCheck;  // for the segments of every runner
    RunnerEnd ending;
};

}  // namespace kv::kvpeer
