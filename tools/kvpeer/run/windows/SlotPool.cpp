#include "tools/kvpeer/run/SlotPool.h"

#include <stdexcept>

namespace kv::kvpeer {

// Job slots are taken by the launcher, which this build does not have; the command line
// refuses -j on Windows.
bool slotsAvailable() noexcept { return false; }

bool launcherGone(std::int64_t) noexcept { return true; }

SlotPool::SlotPool(const boost::filesystem::path&, std::size_t) {
    throw std::runtime_error("-j is available on POSIX systems only");
}

SlotPool::SlotPool(const MakeJobserver&) {
    throw std::runtime_error("-j is available on POSIX systems only");
}

SlotPool::~SlotPool() = default;

void SlotPool::taken(std::int64_t pid) { holders.insert(pid); }

void SlotPool::givenBack(std::int64_t pid) { holders.erase(pid); }

std::size_t SlotPool::reclaim() noexcept { return 0; }

void SlotPool::giveBack() noexcept {}

}  // namespace kv::kvpeer
