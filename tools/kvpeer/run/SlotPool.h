#pragma once
// The job slots of a run with -j: a GNU make jobserver, one byte per free slot, from which each
// task's launcher takes one before it starts its tool and to which it gives it back when the
// tool has ended (tools/launcher/posix/KvLaunch.cpp). KvPeer owns the pool: its own FIFO in its
// private folder, or the jobserver of a make that runs KvPeer. It also keeps account, from the
// launchers' channel, of who holds a slot, so that the slot of a launcher killed outright comes
// back. POSIX only: posix/SlotPool.cpp holds the pool, windows/SlotPool.cpp refuses.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kv::kvpeer {

// The jobserver named by a make's MAKEFLAGS (its last --jobserver-auth= or --jobserver-fds=
// word): a FIFO (make 4.4's fifo:PATH) or a pipe's two descriptors (R,W).
struct MakeJobserver {
    std::string fifo;  // empty: the pipe form
    int readFd = -1;
    int writeFd = -1;
};
// nullopt when MAKEFLAGS names no jobserver (or names it in a form not known here).
std::optional<MakeJobserver> jobserverFromMakeflags(std::string_view makeflags);

// Whether this build has job slots.
bool slotsAvailable() noexcept;

// Whether the launcher with process id `pid` has ended; one that has ended but was not waited
// for yet counts as ended.
bool launcherGone(std::int64_t pid) noexcept;

class SlotPool {
  public:
    // KvPeer's own pool: a FIFO made at `fifo` (which must not exist) holding `slots` slots.
    // Throws std::runtime_error.
    SlotPool(const boost::filesystem::path& fifo, std::size_t slots);
    // The jobserver of the make that runs KvPeer. Throws std::runtime_error when it cannot be
    // reached (make hands its descriptors only to a recipe it takes for a make: '+' or $(MAKE)).
    explicit SlotPool(const MakeJobserver& outer);
    // Gives back the slots of holders that have ended without giving them back.
    ~SlotPool();
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // The name the launchers open the pool by.
    const std::string& path() const noexcept { return name; }

    // The channel said that launcher `pid` took a slot, or that it gave its slot back.
    void taken(std::int64_t pid);
    void givenBack(std::int64_t pid);
    // Gives back the slot of every holder that has ended without giving it back; returns how
    // many. Never throws.
    std::size_t reclaim() noexcept;
    std::size_t held() const noexcept { return holders.size(); }

  private:
    void giveBack() noexcept;

    std::string name;
    int fd = -1;         // read and write end of KvPeer's own FIFO, or the make pipe's write end
    bool owned = false;  // fd is KvPeer's to close
    std::set<std::int64_t> holders;
};

}  // namespace kv::kvpeer
