#pragma once
// The controlling side of KvTaskRunner: creates the two segments of an instance, takes the
// runner's task reports and puts text blocks for the runner to print. Every wait has a time
// limit, so a caller is never stuck on a runner that went away.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/OutputRecord.h"
#include "runner/ControlRecord.h"

namespace kv::peer {

struct Report {
    std::string taskId;
    std::int32_t exitCode = 0;
    bool lastTask = false;
};

// What became of a putText call.
enum class PutResult {
    delivered,     // every block was put into the slot
    readerClosed,  // the runner stopped reading; the rest was not put
    timedOut,      // the slot did not empty within the limit; the rest was not put
};

class PeerSegments {
  public:
    // Creates both segments of `instanceName`, zero-filled at their record sizes (free mutexes,
    // idle conditions, empty slots, flags 0), open to their owner only (peer/SegmentAccess.h).
    // Throws std::runtime_error "Shared memory segment already exists: NAME" when a segment of that
    // name exists (nothing is then removed), and boost::interprocess::interprocess_exception on
    // other failures.
    explicit PeerSegments(const std::string& instanceName);

    // Unmaps and removes the segments it created. Never throws.
    ~PeerSegments();

    PeerSegments(const PeerSegments&) = delete;
    PeerSegments& operator=(const PeerSegments&) = delete;

    const std::string& instanceName() const noexcept { return name; }

    // Waits up to `timeout` for a report; takes it (clears the first byte of taskId, notifies
    // recordTaken) and returns it. nullopt when none arrived in time.
    std::optional<Report> takeReport(std::chrono::milliseconds timeout);

    // Puts `text` as blocks of at most 4000 bytes, in order; with `finish` the last block carries
    // `finished`. Empty text with `finish` is not allowed (the runner would never see it):
    // std::invalid_argument. Each block waits up to `timeout` for the slot to empty.
    PutResult putText(std::string_view text, bool finish, std::chrono::milliseconds timeout);

    // Waits up to `timeout` until the runner has taken the block in the slot (length 0).
    // False if it has not, or if the runner closed its side first.
    bool waitSlotEmpty(std::chrono::milliseconds timeout);

    // Whether the runner has stopped reading (readerClosed is 1).
    bool readerClosed();

    // The records themselves, for tests and tools that need a field directly.
    ControlRecord& control() noexcept { return *controlRecord; }
    OutputRecord& output() noexcept { return *outputRecord; }

  private:
    std::string name;
    std::unique_ptr<boost::interprocess::shared_memory_object> controlSegment;
    std::unique_ptr<boost::interprocess::mapped_region> controlMapping;
    ControlRecord* controlRecord = nullptr;
    std::unique_ptr<boost::interprocess::shared_memory_object> outputSegment;
    std::unique_ptr<boost::interprocess::mapped_region> outputMapping;
    OutputRecord* outputRecord = nullptr;
};

}  // namespace kv::peer
