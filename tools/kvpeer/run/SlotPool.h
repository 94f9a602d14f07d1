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

// The most job slots of -j: a slot is one byte in a pipe, and beyond 64 Ki a pool would need a
// pipe larger than the system gives without asking (the system's pipe-max-size).
inline constexpr std::size_t kMostJobSlots = 65535;

// The most processes of a run with `slots` job slots that have not ended: each slot's launcher
// and its tool, and 64 beyond them (the runners, their wait tools, the launchers waiting for a
// slot).
constexpr std::size_t runProcessesUnderJobs(std::size_t slots) noexcept { return 2 * slots + 64; }

// The descriptors a process of a run with job slots may need at once, whatever their number:
// KvPeer opens none per slot (its standard streams, the segments, the pool, the channel, the
// --text input, the report files, a child's start pipe); a launcher holds its standard streams,
// the channel, the pool, the wait's copy of it, the tool's two and a signalfd.
inline constexpr std::size_t kDescriptorsUnderJobs = 32;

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
    // KvPeer's own pool: a FIFO made at `fifo` (which must not exist) holding `slots` slots
    // (at most kMostJobSlots), its buffer large enough that a launcher giving a slot back never
    // waits. Throws std::runtime_error.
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
