#include "relay/OutputRelay.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/StopSignals.h"
#include "segments/Segment.h"
#include "segments/SegmentName.h"
#include "segments/WaitPolicy.h"

namespace kv {

namespace {

// How long one reader pass waits for a block, and join for the reader, before looking at `stop`
// or for a stop request again.
constexpr long kPassMilliseconds = 100;

// How long the writer keeps looking for the next text after a batch before it sleeps on the
// condition: while text flows, blocks come every few microseconds, and a writer asleep costs the
// reader a system call per block to wake it, on the path of the handshake.
constexpr auto kLinger = std::chrono::microseconds(50);
// How long the writer gathers a flow of small blocks at most before it writes what it has.
constexpr auto kGatherLimit = std::chrono::microseconds(1000);
// How long the reader looks for the peer's next block before it waits on blockReady.
constexpr auto kBlockSpin = std::chrono::microseconds(20);

}  // namespace

OutputRelay::OutputRelay(const char* instanceName, std::ostream& stream) : out(&stream) {
    if (instanceName == nullptr) return;

    outputRecord =
        static_cast<OutputRecord*>(openSegment(segmentName(instanceName, kOutputSegmentSuffix),
                                               sizeof(OutputRecord), outputSegment, outputMapping));

    readerThread = std::make_unique<std::thread>(&OutputRelay::guarded, this,
                                                 &OutputRelay::readLoop, std::ref(readerError));
    try {
        writerThread = std::make_unique<std::thread>(
            &OutputRelay::guarded, this, &OutputRelay::writeLoop, std::ref(writerError));
    } catch (...) {
        // A running reader must not outlive the failed construction: it would be destroyed
        // joinable and use members that are going away.
        try {
            closeReader();
        } catch (...) {
            stopThreads();
        }
        readerThread->join();
        throw;
    }
}

OutputRelay::~OutputRelay() {
    if (outputRecord != nullptr && !stop) {
        try {
            closeReader();
        } catch (...) {
            stopThreads();
        }
    }
    if (readerThread && readerThread->joinable()) readerThread->join();
    if (writerThread && writerThread->joinable()) writerThread->join();
}

void OutputRelay::expectLastBlock() noexcept {
    if (outputRecord == nullptr || lastBlockHurry) return;
    try {
        lastBlockHurry = std::make_unique<HurriedWaitScope>(outputRecord->blockReady);
    } catch (...) {
        // Without the hint the reader sees the block at its next look.
    }
}

void OutputRelay::join() {
    if (outputRecord != nullptr) {
        // The run has ended, so the peer's last block is due; a stock Boost peer's notification
        // wakes nobody, and the reader would see it only at its next look, up to a sleep later.
        expectLastBlock();
        struct EndHurry {
            std::unique_ptr<HurriedWaitScope>& hurry;
            ~EndHurry() { hurry.reset(); }
        } endHurry{lastBlockHurry};
        joinThreads(nullptr);
    }
    if (writerError) std::rethrow_exception(writerError);
    if (readerError) std::rethrow_exception(readerError);
}

void OutputRelay::close() {
    if (outputRecord == nullptr) return;
    if (!stop) closeReader();
    joinThreads(nullptr);
}

void OutputRelay::closeForStop() noexcept {
    if (outputRecord == nullptr) return;
    // The stop request that brought this thread here must not end these waits too.
    const WaitCheckScope noCheck(nullptr);
    stopThreads();
    try {
        SharedLock lock(outputRecord->mutex,
                        utcNow() + boost::posix_time::milliseconds(kPassMilliseconds));
        if (lock.owns()) outputRecord->readerClosed = 1;
    } catch (...) {
        // Only a system failure of the clock; the peer then learns of the end from the exit.
    }
    try {
        const std::chrono::milliseconds limit(1000);
        joinThreads(&limit);
    } catch (...) {
        // A thread that cannot be joined is left to the process's end, as a stuck one is.
    }
}

bool OutputRelay::joinThreads(const std::chrono::milliseconds* limit) {
    if (readerThread && readerThread->joinable()) {
        // For the peer's last block, or for the end of a pass once `stop` is set. Never a plain
        // thread join: a reader stuck in a lock of the peer's must leave a stop request seen.
        std::unique_lock<std::mutex> queueLock(queueMutex);
        const auto ended = [this] { return done; };
        // A condition of its own: on the writer's, a block's notification could wake this
        // thread instead of the writer, which would then sleep out its pass with text queued.
        if (limit != nullptr) {
            if (!endCondition.wait_for(queueLock, *limit, ended)) return false;
        } else {
            while (!endCondition.wait_for(queueLock, std::chrono::milliseconds(kPassMilliseconds),
                                          ended)) {
                platform::throwIfStopRequested();
            }
        }
    }
    if (readerThread && readerThread->joinable()) readerThread->join();
    if (writerThread && writerThread->joinable()) writerThread->join();
    return true;
}

void OutputRelay::readLoop() {
    OutputRecord& record = *outputRecord;
    bool finished = false;
    bool took = false;
    // Allocated before any lock is taken, and once: the peer waits for the slot while the
    // record's mutex is held, and each block is copied out again into the queue's chunks.
    std::string text;
    text.reserve(kOutputBlockCapacity);
    for (;;) {
        // In a flow of blocks the next comes within microseconds: locking only once it is there
        // leaves the mutex to the peer meanwhile, and the block is taken without a command
        // passed through blockReady.
        if (took) sync::spinUntil([&record] { return slotLength(record) != 0; }, kBlockSpin);
        took = false;
        {
            // The clock is read before the lock is taken: the peer need not wait for it.
            const boost::posix_time::ptime deadline =
                utcNow() + boost::posix_time::milliseconds(kPassMilliseconds);
            SharedLock lock(record.mutex);
            if (record.blockReady.timed_wait(lock, deadline,
                                             [&record] { return record.length != 0; })) {
                const std::uint64_t length = record.length;
                // A peer outside the protocol: take nothing beyond the slot, leave it as it is.
                if (length > kOutputBlockCapacity) {
                    throw std::runtime_error("Invalid output block length: " +
                                             std::to_string(length));
                }
                text.assign(record.data, static_cast<std::size_t>(length));
                setSlotLength(record, 0);
                record.blockTaken.notify_one();
                finished = record.finished != 0;
                took = true;
            }
        }
        // The segment's mutex is free again before the queue's is taken: the peer can put its
        // next block while this one is queued.
        if (took) {
            std::unique_lock<std::mutex> queueLock(queueMutex);
            queueText(text);
            queueFill.store(queueFill.load(std::memory_order_relaxed) + text.size(),
                            std::memory_order_release);
            queueCondition.notify_one();
            // Before the next block is taken, which meanwhile stays in the slot, so that the
            // peer's next put waits for it as for any slow reader.
            if (!finished) waitForRoom(queueLock);
        }
        if (finished || stop) break;
    }
    // The lock is held until this thread has fully ended, so a writer woken by the notification
    // (and join after it) never sees `done` before the reader is gone.
    std::unique_lock<std::mutex> queueLock(queueMutex);
    done = true;
    endCondition.notify_all();
    std::notify_all_at_thread_exit(queueCondition, std::move(queueLock));
}

void OutputRelay::queueText(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (queue.empty() || queue.back().size() == kChunkBytes) {
            if (spareChunks.empty()) {
                queue.emplace_back();
                queue.back().reserve(kChunkBytes);
            } else {
                queue.push_back(std::move(spareChunks.back()));
                spareChunks.pop_back();
            }
        }
        std::string& chunk = queue.back();
        const std::size_t piece = std::min(text.size() - at, kChunkBytes - chunk.size());
        chunk.append(text, at, piece);
        at += piece;
    }
    queuedBytes += text.size();
}

void OutputRelay::waitForRoom(std::unique_lock<std::mutex>& queueLock) {
    if (queuedBytes < kQueueLimit) return;
    // Once the queue is full the reader waits until the writer has taken it down to an eighth,
    // so that the peer then puts a long flow of blocks again: a wait per chunk written, or a
    // short flow after it, cost half the rate into a pipe, the peer's wake-ups being its price.
    // Whoever sets `stop` notifies under this mutex (stopThreads), so the wait sees it at once;
    // the pass limit only bounds a wait whose notification could not be sent.
    while (queuedBytes > kQueueLimit / 8 && !stop) {
        roomCondition.wait_for(queueLock, std::chrono::milliseconds(kPassMilliseconds));
    }
}

void OutputRelay::writeLoop() {
    std::unique_lock<std::mutex> queueLock(queueMutex);
    // A reader that ended before this thread got here may have left its last texts queued: those
    // still go out below.
    if (done && queue.empty()) return;
    // No timeout: the reader notifies each text and its end, and whoever sets `stop` notifies
    // too (stopThreads), so an idle relay costs this thread nothing.
    bool wrote = false;
    while (!stop) {
        if (wrote && queue.empty() && !done && sync::spinningHelps()) {
            queueLock.unlock();
            lingerForText(queueLock);
        }
        wrote = false;
        queueCondition.wait(queueLock, [this] { return !queue.empty() || done || stop; });
        if (!queue.empty() && !done && queueFill.load(std::memory_order_relaxed) < kChunkBytes &&
            sync::spinningHelps()) {
            queueLock.unlock();
            gatherText(queueLock);
        }
        if (!queue.empty()) {
            // Written without the lock, so that the reader can queue the next blocks meanwhile
            // instead of waiting for the output.
            batch.swap(queue);
            queueFill.store(0, std::memory_order_relaxed);
            queueLock.unlock();
            writeBatch(queueLock);
            out->flush();
            queueLock.lock();
            wrote = true;
        }
        if (done && queue.empty()) break;
    }
}

void OutputRelay::writeBatch(std::unique_lock<std::mutex>& queueLock) {
    // A few written chunks are kept: enough for a flow of text, little beside the bound.
    constexpr std::size_t kSpareChunks = 4;
    for (std::string& chunk : batch) {
        if (stop) break;
        out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        queueLock.lock();
        const bool roomNow =
            queuedBytes > kQueueLimit / 8 && queuedBytes - chunk.size() <= kQueueLimit / 8;
        queuedBytes -= chunk.size();
        if (spareChunks.size() < kSpareChunks) {
            chunk.clear();
            spareChunks.push_back(std::move(chunk));
        }
        queueLock.unlock();
        // Only the reader waiting for room listens, and only for the queue's fall to half.
        if (roomNow) roomCondition.notify_one();
    }
    batch.clear();
}

void OutputRelay::lingerForText(std::unique_lock<std::mutex>& queueLock) const {
    // The lock is only tried: a writer blocked on it would cost the reader a system call to
    // wake it when it lets go.
    const bool locked = sync::spinUntil(
        [this, &queueLock] {
            return (queueFill.load(std::memory_order_acquire) != 0 || stop) && queueLock.try_lock();
        },
        kLinger);
    if (!locked) queueLock.lock();
}

void OutputRelay::gatherText(std::unique_lock<std::mutex>& queueLock) const {
    const sync::Clock::time_point start = sync::Clock::now();
    std::size_t seen = queueFill.load(std::memory_order_relaxed);
    while (seen < kChunkBytes && sync::Clock::now() - start < kGatherLimit) {
        const bool grew = sync::spinUntil(
            [this, seen] { return queueFill.load(std::memory_order_relaxed) != seen || stop; },
            kLinger);
        if (!grew || stop) break;
        seen = queueFill.load(std::memory_order_relaxed);
    }
    // As in lingerForText: a writer blocked on the lock would cost the reader a wake.
    if (!sync::spinUntil([&queueLock] { return queueLock.try_lock(); }, kLinger)) {
        queueLock.lock();
    }
}

void OutputRelay::guarded(void (OutputRelay::*body)(), std::exception_ptr& error) noexcept {
    try {
        (this->*body)();
    } catch (...) {
        error = std::current_exception();
        try {
            closeReader();
        } catch (...) {
            stopThreads();
        }
        // A failed reader has ended too (its normal end sets `done` itself).
        if (body == &OutputRelay::readLoop) {
            try {
                std::lock_guard<std::mutex> queueLock(queueMutex);
                done = true;
            } catch (...) {
                // Only if the system failed the lock: join then waits for a stop request.
            }
            endCondition.notify_all();
        }
    }
}

void OutputRelay::closeReader() {
    {
        SharedLock lock(outputRecord->mutex);
        stop = true;
        outputRecord->readerClosed = 1;
    }
    stopThreads();
}

void OutputRelay::stopThreads() noexcept {
    stop = true;
    // Taking the queue's mutex orders this after a waiter's look at `stop`: none can miss it.
    try {
        std::lock_guard<std::mutex> queueLock(queueMutex);
    } catch (...) {
        // Only if the system failed the lock; the waiters' own passes still see `stop`.
    }
    queueCondition.notify_all();
    endCondition.notify_all();
    roomCondition.notify_all();
}

}  // namespace kv
