/*
 * Boils a list of process limits down to one figure and one line of text: the smallest room
 * decides, and the text lists the limits from the tightest on.
 */
#include "tools/kvpeer/system/ProcessRoom.h"

#include <algorithm>

namespace kv::kvpeer {

std::optional<std::size_t> ProcessRoom::room() const noexcept {
    std::optional<std::size_t> least;
    for (const ProcessLimit& limit : limits) {
        if (!least || limit.room() < *least) least = limit.room();
    }
    return least;
}

std::string ProcessRoom::figures() const {
    std::vector<const ProcessLimit*> ordered;
    for (const ProcessLimit& limit : limits) ordered.push_back(&limit);
    // Pointers are sorted, so `limits` keeps its order; limits with equal room stay in that order
    // in the text.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const ProcessLimit* a, const ProcessLimit* b) { return a->room() < b->room(); });
    std::string text;
    for (const ProcessLimit* limit : ordered) {
        if (!text.empty()) text += ", ";
        text += limit->name + " " + std::to_string(limit->limit) + " less " +
                std::to_string(limit->used) + " in use";
    }
    return text;
}

}  // namespace kv::kvpeer
