/*
 * Cuts the ordered tasks into slices and keeps running counts of the processes they may have
 * alive, from which nextDue() decides when another runner may start. The caller starts that slice
 * and calls started(), then passes on launcher events, reports and the runner's end. Two bits per
 * task, for ended and reaped, keep a repeated event from being counted twice, as done events and
 * reports can both tell of the same end.
 */
#include "tools/kvpeer/run/SliceSchedule.h"

#include <algorithm>
#include <stdexcept>

namespace kv::kvpeer {

namespace {

// Processes of the run beyond the two of each slot (the tool and its launcher): the runners,
// their wait tools and the launchers waiting for a slot.
constexpr std::size_t kProcessesBeyondSlots = 64;

}  // namespace

SliceSchedule::SliceSchedule(const std::vector<std::size_t>& order,
                             const std::vector<bool>& reportable, std::size_t jobs,
                             std::size_t sliceTasks)
    : taskSlice(reportable.size(), 0),
      taskState(reportable.size(), 0),
      limit(2 * jobs + kProcessesBeyondSlots) {
    // Zero would break the modulo below; the 2 stands for the slice's runner and its wait tool.
    if (sliceTasks == 0 || sliceTasks + 2 > kProcessesBeyondSlots) {
        throw std::invalid_argument("a slice must fit the processes beyond the slots");
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        // 70 tasks in slices of 32 give slices of 32, 32 and 6.
        if (i % sliceTasks == 0) slices.emplace_back();
        const std::size_t task = order[i];
        if (task >= reportable.size()) throw std::invalid_argument("a task beyond the profile");
        slices.back().tasks.push_back(task);
        if (reportable[task]) ++slices.back().reportable;
        taskSlice[task] = slices.size() - 1;
    }
}

std::optional<std::size_t> SliceSchedule::next() const noexcept {
    if (nextSlice >= slices.size()) return std::nullopt;
    return nextSlice;
}

bool SliceSchedule::nextDue() const noexcept {
    if (stopped || !next()) return false;
    // With nothing live the bounds are skipped, so the run can always move on.
    if (live == 0) return true;
    // A slice's worth of launchers waiting keeps every slot busy while the next runner starts.
    const std::size_t adds = sliceProcesses(nextSlice);
    // With 4 jobs the limit is 72. One live slice of 32 with 4 slots held has 1 + 32 + 4 = 37
    // processes and 28 waiting; a further full slice adds 34, making 71, so it is due.
    return waiting < kSliceTasks && processesNotEnded() + adds <= processLimit() &&
           processesInAll() + adds <= kMostInAll;
}

void SliceSchedule::started() {
    if (!next()) throw std::logic_error("no slice is left to start");
    Slice& slice = slices[nextSlice++];
    slice.live = true;
    ++live;
    waiting += slice.tasks.size();
    notEnded += slice.tasks.size();
    // No report will come to trigger this in reported(), so the runner counts as handing off at
    // once.
    if (slice.reportable == 0) ++handingOff;
}

void SliceSchedule::done(std::size_t task, bool reaped) {
    std::uint8_t& state = taskState[task];
    if (!slices[taskSlice[task]].live) return;
    if ((state & kDone) == 0) {
        if ((state & kSlot) != 0) {
            --holding;
        } else {
            --waiting;
        }
        --notEnded;
        state |= kDone;
        ++unreaped;
    }
    if (reaped && (state & kReaped) == 0) {
        --unreaped;
        state |= kReaped;
    }
}

void SliceSchedule::launcherSaid(std::size_t task, launch::ChannelEventKind kind) {
    if (task >= taskState.size()) return;
    std::uint8_t& state = taskState[task];
    if (kind == launch::ChannelEventKind::slot) {
        // A repeated or late slot event must not lower `waiting` again, as the count is unsigned.
        if ((state & (kSlot | kDone)) != 0 || !slices[taskSlice[task]].live) return;
        state |= kSlot;
        --waiting;
        ++holding;
    } else if (kind == launch::ChannelEventKind::done) {
        done(task, false);
    }
}

void SliceSchedule::reported(std::size_t task) {
    if (task >= taskState.size()) return;
    done(task, true);
    Slice& slice = slices[taskSlice[task]];
    // Lets `handingOff` rise once per slice; a slice without reportable tasks was counted in
    // started().
    if (!slice.live || slice.reported >= slice.reportable) return;
    if (++slice.reported == slice.reportable) ++handingOff;
}

bool SliceSchedule::reportsDone(std::size_t slice) const {
    return slices[slice].reported >= slices[slice].reportable;
}

void SliceSchedule::ended(std::size_t index) {
    Slice& slice = slices[index];
    if (!slice.live) return;
    // Whatever of it was not seen to end went with its runner.
    for (const std::size_t task : slice.tasks) done(task, true);
    if (reportsDone(index)) --handingOff;
    // Cleared after the loop, because done() ignores tasks of a slice that is not live.
    slice.live = false;
    --live;
}

std::size_t SliceSchedule::processesNotEnded() const noexcept {
    return live + handingOff + notEnded + holding;
}

}  // namespace kv::kvpeer
