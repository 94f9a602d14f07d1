#include "peer/Peer.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <cstring>
#include <stdexcept>

#include "peer/SegmentAccess.h"
#include "segments/SegmentName.h"
#include "segments/SharedSync.h"
#include "segments/WaitPolicy.h"

namespace kv::peer {

namespace bip = boost::interprocess;
namespace pt = boost::posix_time;

namespace {

// The runner sets readerClosed without a notification, so waits on blockTaken are cut into
// slices of this length to notice it.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// In a flow of blocks the runner takes each within microseconds of its notification: this long
// the peer looks whether the slot is empty before it locks. A peer that waited on blockTaken
// under the lock would hold the mutex the runner needs to take the block, and both sides would
// pass a condition's command for every block.
constexpr auto kSlotSpin = std::chrono::microseconds(20);

pt::ptime deadlineAfter(std::chrono::milliseconds limit) {
    return utcNow() + pt::milliseconds(limit.count());
}

pt::ptime earlier(pt::ptime a, pt::ptime b) { return a < b ? a : b; }

// What ends a wait that the stop check ended: of no std::exception type, so that nothing on its
// way mistakes it for a failure; it never leaves this file.
struct WaitStopped {};

thread_local const std::function<bool()>* currentStopCheck = nullptr;

void throwIfStopping() {
    if (currentStopCheck != nullptr && (*currentStopCheck)()) throw WaitStopped{};
}

// For one call: the object's stop check as this thread's wait check, or the thread's own when the
// object has none.
class StopCheckScope {
  public:
    explicit StopCheckScope(const std::function<bool()>& check) : previous(currentStopCheck) {
        if (!check) return;
        currentStopCheck = &check;
        scope.emplace(&throwIfStopping);
    }
    ~StopCheckScope() {
        scope.reset();
        currentStopCheck = previous;
    }
    StopCheckScope(const StopCheckScope&) = delete;
    StopCheckScope& operator=(const StopCheckScope&) = delete;

  private:
    const std::function<bool()>* previous;
    std::optional<WaitCheckScope> scope;
};

template <class Record>
Record* createSegment(const std::string& name, std::unique_ptr<bip::shared_memory_object>& segment,
                      std::unique_ptr<bip::mapped_region>& mapping) {
    try {
        segment = std::make_unique<bip::shared_memory_object>(bip::create_only, name.c_str(),
                                                              bip::read_write, ownerOnlyAccess());
    } catch (const bip::interprocess_exception& e) {
        if (e.get_error_code() == bip::already_exists_error) {
            throw std::runtime_error("Shared memory segment already exists: " + name);
        }
        throw;
    }
    segment->truncate(static_cast<bip::offset_t>(sizeof(Record)));
    mapping = std::make_unique<bip::mapped_region>(*segment, bip::read_write, 0, sizeof(Record));
    // A new object reads as zeros already; writing them keeps that independent of the system.
    // All-zero is a free mutex, idle conditions, an empty slot and every flag 0.
    std::memset(mapping->get_address(), 0, sizeof(Record));
    return static_cast<Record*>(mapping->get_address());
}

void release(std::unique_ptr<bip::shared_memory_object>& segment,
             std::unique_ptr<bip::mapped_region>& mapping, const std::string& name) noexcept {
    // Only a segment created here is held: one that existed before was refused, never opened.
    const bool created = segment != nullptr;
    mapping.reset();
    segment.reset();
    if (created) bip::shared_memory_object::remove(name.c_str());
}

}  // namespace

PeerSegments::PeerSegments(const std::string& instanceName) : name(instanceName) {
    try {
        controlRecord = createSegment<ControlRecord>(segmentName(name, kControlSegmentSuffix),
                                                     controlSegment, controlMapping);
        outputRecord = createSegment<OutputRecord>(segmentName(name, kOutputSegmentSuffix),
                                                   outputSegment, outputMapping);
    } catch (...) {
        // The destructor does not run for a half-built object: remove what was created here.
        release(outputSegment, outputMapping, segmentName(name, kOutputSegmentSuffix));
        release(controlSegment, controlMapping, segmentName(name, kControlSegmentSuffix));
        throw;
    }
}

PeerSegments::~PeerSegments() {
    release(outputSegment, outputMapping, segmentName(name, kOutputSegmentSuffix));
    release(controlSegment, controlMapping, segmentName(name, kControlSegmentSuffix));
}

void PeerSegments::setStopCheck(std::function<bool()> shouldStop) {
    stopCheck = std::move(shouldStop);
}

std::optional<Report> PeerSegments::takeReport(std::chrono::milliseconds timeout) {
    const StopCheckScope stopScope(stopCheck);
    const pt::ptime deadline = deadlineAfter(timeout);
    ControlRecord& record = *controlRecord;
    try {
        SharedLock lock(record.mutex, deadline);
        if (!lock.owns()) return std::nullopt;
        if (!record.recordReady.timed_wait(lock, deadline, [&] { return record.taskId[0] != 0; })) {
            return std::nullopt;
        }
        Report report;
        // Bounded even if the runner left no NUL in the field.
        const char* begin = record.taskId;
        const char* end = std::find(begin, begin + kTaskIdCapacity, '\0');
        report.taskId.assign(begin, end);
        report.exitCode = record.exitCode;
        report.lastTask = record.lastTask != 0;
        record.taskId[0] = 0;
        try {
            record.recordTaken.notify_one();
        } catch (const WaitStopped&) {
            // The report is out of the record: dropping it would lose it.
        }
        return report;
    } catch (const WaitStopped&) {
        return std::nullopt;
    }
}

PutResult PeerSegments::putText(std::string_view text, bool finish,
                                std::chrono::milliseconds timeout) {
    if (text.empty() && finish) {
        throw std::invalid_argument("the finished mark needs a block of at least one byte");
    }
    const StopCheckScope stopScope(stopCheck);
    OutputRecord& record = *outputRecord;
    std::size_t offset = 0;
    try {
        while (offset < text.size()) {
            const std::size_t size = std::min(kOutputBlockCapacity, text.size() - offset);
            const bool last = offset + size == text.size();
            sync::spinUntil([&record] { return slotLength(record) == 0; }, kSlotSpin);
            const pt::ptime deadline = deadlineAfter(timeout);
            SharedLock lock(record.mutex, deadline);
            if (!lock.owns()) return PutResult::timedOut;
            for (;;) {
                if (record.readerClosed != 0) return PutResult::readerClosed;
                if (record.length == 0) break;
                const pt::ptime now = utcNow();
                if (now >= deadline) return PutResult::timedOut;
                record.blockTaken.timed_wait(lock, earlier(deadline, deadlineAfter(kPollSlice)));
            }
            std::memcpy(record.data, text.data() + offset, size);
            setSlotLength(record, size);
            if (last && finish) record.finished = 1;
            offset += size;
            try {
                record.blockReady.notify_one();
            } catch (const WaitStopped&) {
                // The block is in the slot, where the runner's next pass finds it.
            }
        }
    } catch (const WaitStopped&) {
        return PutResult::stopped;
    }
    return PutResult::delivered;
}

bool PeerSegments::waitSlotEmpty(std::chrono::milliseconds timeout) {
    const StopCheckScope stopScope(stopCheck);
    OutputRecord& record = *outputRecord;
    const pt::ptime deadline = deadlineAfter(timeout);
    try {
        SharedLock lock(record.mutex, deadline);
        if (!lock.owns()) return false;
        for (;;) {
            if (record.length == 0) return true;
            if (record.readerClosed != 0) return false;
            if (utcNow() >= deadline) return false;
            record.blockTaken.timed_wait(lock, earlier(deadline, deadlineAfter(kPollSlice)));
        }
    } catch (const WaitStopped&) {
        return false;
    }
}

bool PeerSegments::readerClosed() {
    const StopCheckScope stopScope(stopCheck);
    try {
        SharedLock lock(outputRecord->mutex);
        return outputRecord->readerClosed != 0;
    } catch (const WaitStopped&) {
        return __atomic_load_n(&outputRecord->readerClosed, __ATOMIC_SEQ_CST) != 0;
    }
}

}  // namespace kv::peer
