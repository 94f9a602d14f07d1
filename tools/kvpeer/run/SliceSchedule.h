#pragma once
// When a run with job slots (-j N) starts its next slice: the chosen tasks, in the order KvPeer
// wants them to get their slots, cut into consecutive slices, each run by a runner of its own
// that starts every task of its slice at once (its launchers then wait for a slot). A slice is
// started while launchers of the live slices are still waiting, so that no slot idles at a
// slice's edge, and only while the run's processes that have not ended stay within
// processLimit(), whatever the profile's size. Pure: the launchers' events, the reports and the
// runners' ends come in, and it decides; the processes are LaunchSlices' (launch/SliceRun.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/launcher/Channel.h"

namespace kv::kvpeer {

// Tasks per slice. A runner costs a process start and two segments, and lives until its last
// report (its poll is 100 ms), so slices must not be small; its launchers all start at once and
// count against the bound while they wait, so they must not be large either.
inline constexpr std::size_t kSliceTasks = 32;

class SliceSchedule {
  public:
    // `order`: the tasks (positions in the run model's profile, from 0) in the order they are to
    // get their slots; `reportable`: whether each task of the model (by position) has an id, so
    // that its runner reports it; `jobs`: the number of slots.
    SliceSchedule(const std::vector<std::size_t>& order, const std::vector<bool>& reportable,
                  std::size_t jobs, std::size_t sliceTasks = kSliceTasks);

    std::size_t sliceCount() const noexcept { return slices.size(); }
    // The slice's tasks in run order.
    const std::vector<std::size_t>& tasksOf(std::size_t slice) const { return slices[slice].tasks; }
    // The slice of a task of the run.
    std::size_t sliceOf(std::size_t task) const { return taskSlice[task]; }

    // Whether the next slice is due now: there is one, no stop came, and either no slice is live
    // or fewer launchers than a slice's worth wait for a slot and its processes fit the bound.
    bool nextDue() const noexcept;
    // The slice nextDue() is about; nullopt once every slice has been started.
    std::optional<std::size_t> next() const noexcept;
    // The next slice's runner has been started.
    void started();
    // No further slice is started (a stop, a cut-off, a runner failure).
    void stop() noexcept { stopped = true; }
    bool stopping() const noexcept { return stopped; }
    // Whether a slice is still to be started (and may be).
    bool slicesLeft() const noexcept { return !stopped && next().has_value(); }

    // What the launcher of `task` said.
    void launcherSaid(std::size_t task, launch::ChannelEventKind kind);
    // Its runner reported `task`: its launcher has ended.
    void reported(std::size_t task);
    // Whether every task of the slice with an id has been reported.
    bool reportsDone(std::size_t slice) const;
    // The slice's runner has ended.
    void ended(std::size_t slice);

    // The bound: 2N + 64 processes of the run that have not ended.
    std::size_t processLimit() const noexcept { return limit; }
    // The bound of those with the launchers that ended and are not yet reaped by their runner,
    // which reaps them on its poll: a few hundred, far from any limit of the machine. At the
    // pace of trivial tasks a 100 ms poll leaves about 300 ended ones, so a lower bound would
    // hold the run back.
    static constexpr std::size_t kMostInAll = 480;
    // processesNotEnded() and the launchers that ended but whose runner has not reported them
    // yet (a runner reports a task once it has reaped it).
    std::size_t processesInAll() const noexcept { return processesNotEnded() + unreaped; }
    // The most processes of the live slices that may not have ended by now: each runner (and its
    // wait tool, once its reports are in), each launcher not known to have ended, and the tool of
    // each launcher holding a slot.
    std::size_t processesNotEnded() const noexcept;
    // Launchers of the live slices that wait for a slot.
    std::size_t waitingForSlot() const noexcept { return waiting; }
    std::size_t liveSlices() const noexcept { return live; }

  private:
    struct Slice {
        std::vector<std::size_t> tasks;
        std::size_t reportable = 0;
        std::size_t reported = 0;
        bool live = false;
    };
    enum TaskState : std::uint8_t { kSlot = 1, kDone = 2, kReaped = 4 };

    // Marks `task`'s launcher as having ended; with `reaped`, also as reaped by its runner.
    void done(std::size_t task, bool reaped);
    // Processes a slice's runner adds while it runs: itself, its launchers and its wait tool.
    std::size_t sliceProcesses(std::size_t slice) const { return slices[slice].tasks.size() + 2; }

    std::vector<Slice> slices;
    std::vector<std::size_t> taskSlice;
    std::vector<std::uint8_t> taskState;
    std::size_t limit = 0;
    std::size_t nextSlice = 0;
    std::size_t live = 0;
    std::size_t waiting = 0;     // launchers of live slices neither holding a slot nor ended
    std::size_t notEnded = 0;    // launchers of live slices not known to have ended
    std::size_t holding = 0;     // launchers holding a slot, not ended: each has its tool
    std::size_t handingOff = 0;  // live runners whose reports are in (the wait tool)
    std::size_t unreaped = 0;    // launchers of live slices ended, not reported
    bool stopped = false;
};

}  // namespace kv::kvpeer
