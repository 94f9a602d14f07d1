#include "tools/kvpeer/launch/SliceRun.h"

#include <boost/filesystem/fstream.hpp>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "platform/ProcessSetup.h"
#include "tools/kvpeer/run/RunModel.h"

namespace kv::kvpeer {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kNoTask = std::numeric_limits<std::size_t>::max();
// While no runner has a report, the wait is cut into looks this long: a look takes the
// launchers' news, which may make the next slice due, and sees reports of the other runners.
constexpr milliseconds kLook(1);
// How long after a report the looks go on without sleeping.
constexpr std::chrono::microseconds kBurst(50);
// How often the runners' ends are looked at: each look is a system call per runner.
constexpr milliseconds kEndsEvery(5);
// A runner other than the primary prints only KvPeer's last block, given as it starts, and
// what the runner itself says of a failure of its own; the block is this one byte.
constexpr std::string_view kLastBlock = "\n";

bool stillRunning(platform::ChildProcess& runner) {
    std::error_code ec;
    return runner.running(ec) && !ec;
}

bool isFailure(const RunnerEnd& end) {
    return end.killedBy != 0 || runnerFailure(end.exitCode) != nullptr;
}

}  // namespace

SliceRun::SliceRun(LaunchRun& launch, SliceSchedule& slices, SliceRunners runners)
    : launchRun(launch), schedule(slices), setup(std::move(runners)), ends(slices.sliceCount()) {
    for (std::size_t task = 0; task < setup.positions.size(); ++task) {
        const std::size_t position = setup.positions[task];
        if (position >= taskOfPosition.size()) taskOfPosition.resize(position + 1, kNoTask);
        taskOfPosition[position] = task;
    }
    started = Clock::now();
    lastCheck = started;
    start();
}

SliceRun::~SliceRun() {
    for (Slice& slice : held) {
        if (stillRunning(slice.runner)) {
            // Every process of the run goes with it, the other runners among them.
            killRunner(slice.runner);
            break;
        }
    }
}

void SliceRun::start() {
    const std::size_t index = *schedule.next();
    const std::vector<std::size_t>& places = schedule.tasksOf(index);
    Slice slice;
    slice.index = index;
    slice.reported.assign(places.size(), false);
    const std::string profile = launchRun.writeSlice(index, places);
    platform::StreamTarget out = platform::StreamTarget::inherit();
    if (index == 0) {
        slice.segments = setup.primary;
    } else {
        slice.own = std::make_unique<peer::PeerSegments>(setup.instanceName());
        slice.segments = slice.own.get();
        slice.segments->setStopCheck(stopCheck);
        // The slot of fresh segments is empty: the block goes in at once.
        if (slice.segments->putText(kLastBlock, true, milliseconds(0)) !=
            peer::PutResult::delivered) {
            throw std::runtime_error("cannot give the runner of a slice its last block");
        }
        out = platform::StreamTarget::file(launchRun.sliceOutput(index));
    }
    slice.runner = startRunner(setup.runner, {profile, slice.segments->instanceName()}, out);
    schedule.started();
    held.push_back(std::move(slice));
}

void SliceRun::takeNews() {
    for (const launch::ChannelEvent& event : launchRun.takeEvents()) {
        if (event.position < taskOfPosition.size() && taskOfPosition[event.position] != kNoTask) {
            schedule.launcherSaid(taskOfPosition[event.position], event.kind);
        }
        news.push_back(event);
    }
}

std::vector<launch::ChannelEvent> SliceRun::takeEvents() {
    takeNews();
    return std::exchange(news, {});
}

double SliceRun::seconds() { return std::chrono::duration<double>(Clock::now() - started).count(); }

peer::Report SliceRun::matched(std::size_t at, peer::Report report) {
    Slice& slice = held[at];
    const std::vector<std::size_t>& places = schedule.tasksOf(slice.index);
    lastTask.reset();
    // Ids may repeat: the first task of the slice with this id not reported yet, as the runner
    // reports them.
    for (std::size_t place = 0; place < places.size(); ++place) {
        if (!slice.reported[place] && setup.ids[places[place]] == report.taskId) {
            slice.reported[place] = true;
            if (report.exitCode != 0) ++slice.failedReports;
            lastTask = places[place];
            schedule.reported(places[place]);
            break;
        }
    }
    // A runner's last report is the run's only when no other slice has reports to come.
    if (report.lastTask) {
        bool others = schedule.next().has_value();
        for (std::size_t other = 0; other < held.size() && !others; ++other) {
            others = other != at && !schedule.reportsDone(held[other].index);
        }
        report.lastTask = !others;
    }
    return report;
}

std::optional<RunnerEnd> SliceRun::reap(Slice& slice) {
    try {
        slice.runner.wait();
    } catch (const std::exception&) {
        // It has ended or was killed by now; a wait that fails had nothing to wait for.
    }
    // One reaped already (killRunner reaps what it kills) has no end of its own to tell.
    if (!slice.runner.valid()) return std::nullopt;
    return runnerEnd(slice.runner);
}

RunnerEnd SliceRun::endOf(const Slice& slice, const std::optional<RunnerEnd>& seen) const {
    if (seen) return *seen;
    // Its end was not seen: its exit code would have counted its failed tasks, and a count
    // that is lost must not read as a pass.
    return {platform::exitCodeForFailedTasks(static_cast<int>(slice.failedReports)), 0, ""};
}

void SliceRun::retire(std::size_t at) {
    Slice& slice = held[at];
    const RunnerEnd end = endOf(slice, reap(slice));
    ends[slice.index] = end;
    schedule.ended(slice.index);
    // Its own lines, once it has ended: a failure of the runner itself.
    boost::filesystem::ifstream printed(launchRun.sliceOutput(slice.index));
    for (std::string line; std::getline(printed, line);) {
        if (!line.empty() && setup.runnerSaid) setup.runnerSaid(line);
    }
    printed.close();
    launchRun.removeSlice(slice.index);
    const bool incomplete = !schedule.reportsDone(slice.index);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    if (!schedule.stopping() && (isFailure(end) || incomplete)) {
        // A runner of the run failed: the run is the runner's failure, as with one runner, and
        // its other processes go now.
        failed = true;
        schedule.stop();
        kill();
    }
}

void SliceRun::look() {
    takeNews();
    const auto now = Clock::now();
    if (now - lastCheck >= kEndsEvery || failed) {
        lastCheck = now;
        for (std::size_t at = 0; at < held.size();) {
            Slice& slice = held[at];
            if (stillRunning(slice.runner)) {
                ++at;
                continue;
            }
            if (slice.index == 0) {
                // The primary ends after KvPeer's last block, which comes after every report.
                // Seen gone while a report is still to come, the run has lost it; other runners
                // whose reports are all in may still be ending (their wait tools, their relays).
                bool reportsToCome = schedule.slicesLeft();
                for (const Slice& other : held) {
                    if (other.index != 0 && !schedule.reportsDone(other.index)) {
                        reportsToCome = true;
                    }
                }
                if (!failed && !schedule.stopping() && reportsToCome) {
                    failed = true;
                    schedule.stop();
                    kill();
                }
                ++at;
                continue;
            }
            // A report it put before it ended is still there, and is the last it put.
            if (const auto report = slice.segments->takeReport(milliseconds(0))) {
                pending.push_back(matched(at, *report));
                pendingTask.push_back(lastTask);
            }
            retire(at);
        }
    }
    // Not while reports wait to be handed to the loop: one of them may cut the run off (a
    // failure under --stop-on-failure), and no slice may start after it.
    while (pending.empty() && schedule.nextDue()) start();
}

std::optional<peer::Report> SliceRun::takeReport(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        look();
        if (!pending.empty()) {
            const peer::Report report = pending.front();
            lastTask = pendingTask.front();
            pending.pop_front();
            pendingTask.pop_front();
            return report;
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            const std::size_t at = (nextLook + i) % held.size();
            if (const auto report = held[at].segments->takeReport(milliseconds(0))) {
                nextLook = at;
                lastHit = Clock::now();
                return matched(at, *report);
            }
        }
        const auto now = Clock::now();
        if (now >= deadline || held.empty()) {
            lastTask.reset();
            return std::nullopt;
        }
        // A runner reports its ended tasks one after another, each as soon as the one before
        // was taken: right after a report the next is a moment away. Otherwise the looks sleep
        // between them, never in a timed wait on one runner's record, whose first millisecond
        // is spent awake.
        if (now - lastHit < kBurst) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kLook));
        }
    }
}

bool SliceRun::running() {
    if (schedule.slicesLeft()) return true;
    for (Slice& slice : held) {
        // Another slice's runner is retired by a look, which also takes its last report.
        if (slice.index != 0 || stillRunning(slice.runner)) return true;
    }
    return false;
}

void SliceRun::passStop(int request) {
    schedule.stop();
    for (Slice& slice : held) passStopOn(slice.runner, request);
}

bool SliceRun::leftBehind() {
    // Runners other than the primary that have ended are reaped here first: the look below
    // reaps every child of KvPeer that ended but the primary, and their ends would be lost.
    bool left = false;
    for (std::size_t at = 0; at < held.size(); ++at) {
        if (held[at].index != 0 && stillRunning(held[at].runner)) left = true;
    }
    for (Slice& slice : held) {
        if (slice.index == 0) return runLeftBehind(slice.runner) || left;
    }
    return left;
}

void SliceRun::kill() {
    // Every process of the run, other runners among them, is found from any one runner.
    for (Slice& slice : held) {
        if (slice.runner.valid()) {
            killRunner(slice.runner);
            return;
        }
    }
}

void SliceRun::endWaitsWhen(std::function<bool()> check) {
    stopCheck = std::move(check);
    setup.primary->setStopCheck(stopCheck);
    for (Slice& slice : held) {
        if (slice.own) slice.own->setStopCheck(stopCheck);
    }
}

RunnerExit SliceRun::wait() {
    bool signalled = false;
    for (Slice& slice : held) {
        const RunnerEnd end = endOf(slice, reap(slice));
        ends[slice.index] = end;
        signalled = signalled || end.killedBy != 0;
    }
    // A runner ended by a signal had no chance to end its tasks: they go with it.
    if (signalled) kill();
    int failedTasks = 0;
    std::optional<RunnerEnd> failure;
    for (const auto& end : ends) {
        if (!end) continue;
        if (isFailure(*end)) {
            if (!failure) failure = *end;
        } else {
            failedTasks += end->exitCode;
        }
    }
    ending = failure ? *failure
                     : RunnerEnd{platform::exitCodeForFailedTasks(failedTasks), 0, std::string()};
    for (std::size_t at = 0; at < held.size(); ++at) {
        if (held[at].index != 0) launchRun.removeSlice(held[at].index);
    }
    return {ending.exitCode, ending.killedBy, ending.describe};
}

}  // namespace kv::kvpeer
