/*
 * Answers questions about a finished RunView: how many tasks had an outcome, how many starts are
 * known, and which row each task is drawn in. The functions keep no state and leave the view
 * unchanged.
 */
#include "tools/kvpeer/reports/RunView.h"

#include <algorithm>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

namespace kv::kvpeer {

namespace fs = boost::filesystem;

std::size_t countOf(const RunView& view, Outcome outcome) {
    return static_cast<std::size_t>(
        std::count_if(view.tasks.begin(), view.tasks.end(),
                      [outcome](const TaskView& task) { return outcomeOf(task.end) == outcome; }));
}

StartsKnown startsKnown(const RunView& view) {
    const auto known = std::count_if(view.tasks.begin(), view.tasks.end(),
                                     [](const TaskView& task) { return task.startKnown; });
    // Tested first, so a view without tasks gives none rather than all.
    if (known == 0) return StartsKnown::none;
    return static_cast<std::size_t>(known) == view.tasks.size() ? StartsKnown::all
                                                                : StartsKnown::some;
}

Lanes lanesOf(const std::vector<TaskView>& tasks) {
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions, not tasks, so that `lanes.of` can follow the caller's order. Tasks that
    // start together keep that order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return tasks[a].startSeconds < tasks[b].startSeconds;
    });
    Lanes lanes;
    lanes.of.assign(tasks.size(), 0);
    // The lanes in use by the end of their task, earliest first, and the free ones, lowest
    // first.
    using Busy = std::pair<double, std::size_t>;
    std::priority_queue<Busy, std::vector<Busy>, std::greater<>> busy;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free;
    for (const std::size_t index : order) {
        const TaskView& task = tasks[index];
        // Tasks running 0 to 5, 1 to 3 and 3 to 4 get lanes 0, 1 and 1: the second ends just as
        // the third starts, so `<=` frees its lane and the count stays 2.
        while (!busy.empty() && busy.top().first <= task.startSeconds) {
            free.push(busy.top().second);
            busy.pop();
        }
        std::size_t lane = lanes.count;
        if (free.empty()) {
            ++lanes.count;
        } else {
            lane = free.top();
            free.pop();
        }
        lanes.of[index] = lane;
        // An end before the start counts as the start.
        busy.push({std::max(task.endSeconds, task.startSeconds), lane});
    }
    return lanes;
}

}  // namespace kv::kvpeer
