#pragma once
// Prints on a stream the text that the peer puts into the output segment, while the rest of the
// program runs: a reader thread takes blocks out of the segment and queues them, a writer thread
// writes the queue to the stream. The queue is bounded: once it holds kQueueLimit bytes the reader
// leaves the next block in the slot until the writer has written most of it, so a stream that takes
// the text slowly, or not at all, holds the peer back instead of filling this process's memory.

#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "relay/OutputRecord.h"

namespace kv {

class HurriedWaitScope;

class OutputRelay {
  public:
    // How much text the queue holds, at most, before the reader waits for room (plus one block).
    static constexpr std::size_t kQueueLimit = std::size_t{4} << 20;
    // The queue's text lies in chunks of this size, each written to the stream in one piece: the
    // stream sees writes as large as a file copy's, whatever size the peer's blocks have.
    static constexpr std::size_t kChunkBytes = std::size_t{128} << 10;

    // Without an instance name (null) nothing is opened and no thread starts. With one (an empty
    // string is a name) the output segment NAME + "-OutputSharedBuffer" is opened and mapped and
    // both threads start. Throws when the segment cannot be opened or mapped, or a thread cannot
    // be started (then nothing is left running).
    OutputRelay(const char* instanceName, std::ostream& out);

    // Stops and joins whatever still runs (within about 100 ms), sets readerClosed unless a
    // failure already did, and releases the segment (nothing is removed). Text still queued is
    // not written. A failure stored by a thread and not collected by join() is dropped. Never
    // throws.
    ~OutputRelay();

    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // Sets readerClosed under the record's mutex, waiting for the mutex as long as it takes
    // (unless this thread's wait check ends the wait, WaitCheckScope), then stops both threads
    // and joins them; the destructor then releases only. Throws platform::StopRequest when a
    // stop request comes while it waits for the reader to end, and whatever the wait check
    // throws. Without an instance name it does nothing.
    void close();

    // For a stop request: sets readerClosed only if the record's mutex can be had within a
    // reader's pass (a peer may hold it for good), stops both threads and joins them if the
    // reader ends within a second. A reader stuck in a lock of the peer's is left running, so
    // the process must then end without destroying the relay, which would wait for it. Never
    // throws.
    void closeForStop() noexcept;

    // Says that the run has ended, so the peer's last block is due: from now until join() has
    // ended, the reader's waits for a block hurry (HurriedWaitScope), so that a stock Boost
    // peer's last block, whose notification wakes nobody, is taken while the rest of the end
    // goes on. Does nothing without an instance name or when called again. Never throws (the
    // hurry is only a hint).
    void expectLastBlock() noexcept;

    // Waits for the reader (which ends after the peer's block marked finished, or on a failure),
    // then for the writer (which writes and flushes all queued text first); then rethrows the
    // writer's failure, else the reader's. Meanwhile the reader's waits for a block hurry, as
    // after expectLastBlock(), and only until join() ends. Returns at once without an instance
    // name. Throws platform::StopRequest when a stop request comes while it waits for the
    // reader.
    void join();

  private:
    void readLoop();
    void writeLoop();
    // Appends `text` to the queue's last chunk and new ones as needed. With `queueMutex` held.
    void queueText(const std::string& text);
    // The reader, after queueing a block: waits while the queue is full, until the writer has made
    // room or `stop` is set. With `queueMutex` held (by `queueLock`), never the record's mutex.
    void waitForRoom(std::unique_lock<std::mutex>& queueLock);
    // The writer: writes `batch`'s chunks in order, giving each one's room back as it is out.
    // Called with `queueLock` unlocked; returns with it unlocked.
    void writeBatch(std::unique_lock<std::mutex>& queueLock);
    // Runs one thread body; a failure is stored in `error` and stops both threads.
    void guarded(void (OutputRelay::*body)(), std::exception_ptr& error) noexcept;
    // Sets `stop` and, under the record's mutex, readerClosed; then wakes the writer and join.
    void closeReader();
    // Sets `stop` and wakes the writer and join.
    void stopThreads() noexcept;
    // The writer, after a batch: looks for queued text or `stop` for a moment (kLinger) before
    // it goes to sleep on the condition, so that a reader in a flow of blocks need not wake it.
    // Called with `queueLock` unlocked; returns with it locked.
    void lingerForText(std::unique_lock<std::mutex>& queueLock) const;
    // The writer, woken with less than a chunk queued while text flows: looks for more for as
    // long as it keeps coming (a pause of kLinger ends the look, and so does kGatherLimit), so
    // that a flow of small blocks goes out in writes of a chunk. Called with `queueLock`
    // unlocked; returns with it locked.
    void gatherText(std::unique_lock<std::mutex>& queueLock) const;
    // Waits for the reader's end, up to `limit` (none: without limit, looking for a stop request
    // every pass); joins both threads once it has ended. Returns whether they were joined.
    bool joinThreads(const std::chrono::milliseconds* limit);

    // From expectLastBlock() or join() until join() ends.
    std::unique_ptr<HurriedWaitScope> lastBlockHurry;
    std::unique_ptr<std::thread> readerThread;
    std::unique_ptr<std::thread> writerThread;
    std::unique_ptr<boost::interprocess::shared_memory_object> outputSegment;
    std::unique_ptr<boost::interprocess::mapped_region> outputMapping;
    OutputRecord* outputRecord = nullptr;
    std::mutex queueMutex;
    std::condition_variable queueCondition;  // the writer waits on it for text or `done`
    std::condition_variable endCondition;    // join waits on it for `done`
    std::condition_variable roomCondition;   // a reader with the queue full waits on it
    // Text taken from the segment and not yet given to the writer, in chunks of kChunkBytes (the
    // last one may be partly filled); the reader appends to the last one.
    std::deque<std::string> queue;
    // The chunks that the writer has taken from `queue` and is writing; the writer's own.
    std::deque<std::string> batch;
    // Written chunks kept for the reader to fill again, so that a flow of text allocates nothing.
    std::vector<std::string> spareChunks;
    // The bytes of text in `queue` and in `batch` not yet written: what the bound counts.
    std::size_t queuedBytes = 0;
    // The bytes of text in `queue`: set with the queue's lock held, read by a lingering or
    // gathering writer without it.
    std::atomic<std::size_t> queueFill{0};
    bool done = false;
    std::atomic<bool> stop{false};
    std::exception_ptr writerError;
    std::exception_ptr readerError;
    std::ostream* out;
};

}  // namespace kv
