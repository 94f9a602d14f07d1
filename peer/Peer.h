#pragma once
// The controlling side of KvTaskRunner: creates the two segments of an instance, takes the
// runner's task reports and puts text blocks for the runner to print. Every wait has a time
// limit, so a caller is never stuck on a runner that went away; a stop check (setStopCheck)
// also ends the steps that have none, where a peer outside the protocol could keep it.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
    stopped,       // the stop check ended a wait; the rest was not put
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

    // A lock, a notification and the relock after a condition's wait have no time limit of their
    // own, and garbage in a word or a lock whose holder has gone keeps them waiting for ever.
    // From now on, while `shouldStop` (called in the waiting thread, before each sleep of a wait
    // on a word) returns true, every such wait of this object's calls ends, leaving the words
    // as a timeout would: takeReport returns nullopt, or the report when only the notification
    // that it was taken was ended (it is out of the record then); putText returns `stopped`, a
    // block whose notification was ended counting as put; waitSlotEmpty returns false;
    // readerClosed reads the flag without the mutex. An empty function ends nothing.
    void setStopCheck(std::function<bool()> shouldStop);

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
    std::function<bool()> stopCheck;
    std::unique_ptr<boost::interprocess::shared_memory_object> controlSegment;
    std::unique_ptr<boost::interprocess::mapped_region> controlMapping;
    ControlRecord* controlRecord = nullptr;
    std::unique_ptr<boost::interprocess::shared_memory_object> outputSegment;
    std::unique_ptr<boost::interprocess::mapped_region> outputMapping;
    OutputRecord* outputRecord = nullptr;
};

}  // namespace kv::peer
