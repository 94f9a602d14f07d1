// When a run cut into slices starts the next one: its slices follow the order it is given, and
// in a simulated run (launchers taking slots, tools ending, runners reporting on their polls)
// the processes it counts never pass the bound while every slice is started and no slot idles
// for want of a waiting launcher.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tools/kvpeer/run/SliceSchedule.h"

namespace kv::kvpeer {
namespace {

using launch::ChannelEventKind;

std::vector<std::size_t> reversed(std::size_t count) {
    std::vector<std::size_t> order;
    for (std::size_t i = count; i > 0; --i) order.push_back(i - 1);
    return order;
}

TEST(SliceSchedule, SlicesFollowTheOrderGiven) {
    const SliceSchedule schedule(reversed(70), std::vector<bool>(70, true), 4);
    ASSERT_EQ(schedule.sliceCount(), 3u);
    EXPECT_EQ(schedule.tasksOf(0).front(), 69u);
    EXPECT_EQ(schedule.tasksOf(0).size(), kSliceTasks);
    EXPECT_EQ(schedule.tasksOf(2), (std::vector<std::size_t>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(schedule.sliceOf(69), 0u);
    EXPECT_EQ(schedule.sliceOf(0), 2u);
    EXPECT_EQ(schedule.processLimit(), 2u * 4 + 64);
}

TEST(SliceSchedule, NextSliceWaitsForSlotsToBeTakenAndStopsOnAStop) {
    SliceSchedule schedule(reversed(100), std::vector<bool>(100, true), 8);
    ASSERT_TRUE(schedule.nextDue());
    schedule.started();
    // Every launcher of the first slice waits: a second slice would only wait as well.
    EXPECT_FALSE(schedule.nextDue());
    for (const std::size_t task : schedule.tasksOf(0)) {
        if (schedule.nextDue()) break;
        schedule.launcherSaid(task, ChannelEventKind::slot);
    }
    EXPECT_TRUE(schedule.nextDue());
    EXPECT_LT(schedule.waitingForSlot(), kSliceTasks);
    schedule.stop();
    EXPECT_FALSE(schedule.nextDue());
    EXPECT_FALSE(schedule.slicesLeft());
}

TEST(SliceSchedule, TasksWithoutIdsLeaveTheirSliceDoneAtOnce) {
    std::vector<bool> reportable(40, true);
    for (std::size_t i = 0; i < 32; ++i) reportable[i] = false;
    std::vector<std::size_t> order(40);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const SliceSchedule schedule(order, reportable, 2);
    EXPECT_TRUE(schedule.reportsDone(0));
    EXPECT_FALSE(schedule.reportsDone(1));
}

struct SimulationCase {
    std::string name;
    std::size_t tasks;
    std::size_t jobs;
    std::size_t toolTicks;    // how long a tool runs
    std::size_t reportTicks;  // how often a runner reports its ended tasks (its poll)
};

class SliceSimulation : public ::testing::TestWithParam<SimulationCase> {};

// Ticks of a simulated run: each tick a free slot goes to a waiting launcher of a live slice,
// tools end after their time, runners report on their polls and end once their slice is
// reported (the first, the primary, only at the very end).
TEST_P(SliceSimulation, CountStaysWithinTheBoundAndEverySliceRuns) {
    const SimulationCase& c = GetParam();
    SliceSchedule schedule(reversed(c.tasks), std::vector<bool>(c.tasks, true), c.jobs);
    struct Running {
        std::size_t task;
        std::size_t endsAt;
    };
    std::vector<Running> tools;
    std::deque<std::size_t> waiting;  // launchers waiting for a slot, first started first
    std::vector<std::size_t> endedUnreported;
    std::vector<bool> liveSlice(schedule.sliceCount(), false);
    std::size_t reported = 0;
    std::size_t idleSlotTicks = 0;
    for (std::size_t tick = 0; reported < c.tasks; ++tick) {
        ASSERT_LT(tick, 100000u) << "the run does not end";
        while (schedule.nextDue()) {
            const std::size_t slice = *schedule.next();
            schedule.started();
            liveSlice[slice] = true;
            for (const std::size_t task : schedule.tasksOf(slice)) waiting.push_back(task);
        }
        ASSERT_LE(schedule.processesNotEnded(), schedule.processLimit()) << "tick " << tick;
        ASSERT_LE(schedule.processesInAll(), SliceSchedule::kMostInAll) << "tick " << tick;
        for (auto it = tools.begin(); it != tools.end();) {
            if (it->endsAt > tick) {
                ++it;
                continue;
            }
            schedule.launcherSaid(it->task, ChannelEventKind::done);
            endedUnreported.push_back(it->task);
            it = tools.erase(it);
        }
        while (tools.size() < c.jobs && !waiting.empty()) {
            const std::size_t task = waiting.front();
            waiting.pop_front();
            schedule.launcherSaid(task, ChannelEventKind::slot);
            tools.push_back({task, tick + c.toolTicks});
        }
        if (tools.size() < c.jobs && reported + tools.size() + endedUnreported.size() < c.tasks) {
            ++idleSlotTicks;
        }
        if (tick % c.reportTicks == 0) {
            for (const std::size_t task : endedUnreported) schedule.reported(task);
            reported += endedUnreported.size();
            endedUnreported.clear();
            for (std::size_t slice = 1; slice < liveSlice.size(); ++slice) {
                if (liveSlice[slice] && schedule.reportsDone(slice)) {
                    schedule.ended(slice);
                    liveSlice[slice] = false;
                }
            }
        }
    }
    EXPECT_FALSE(schedule.next().has_value()) << "a slice never started";
    // Slots idle only while the first runner starts and at the run's end, not at every edge.
    EXPECT_LT(idleSlotTicks, 2 * c.toolTicks + 10) << "slots idle at the slices' edges";
}

INSTANTIATE_TEST_SUITE_P(Runs, SliceSimulation,
                         ::testing::Values(SimulationCase{"OneSlotQuickTools", 500, 1, 1, 10},
                                           SimulationCase{"FourSlots", 1000, 4, 3, 10},
                                           SimulationCase{"SixteenSlotsQuickTools", 5000, 16, 1,
                                                          10},
                                           SimulationCase{"ManySlots", 3000, 64, 5, 10}),
                         test::CaseName());

}  // namespace
}  // namespace kv::kvpeer
