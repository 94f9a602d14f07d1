#pragma once
// Prints on a stream the text that the peer puts into the output segment, while the rest of the
// program runs: a reader thread takes blocks out of the segment and queues them, a writer thread
// writes the queue to the stream.

#include <atomic>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "relay/OutputRecord.h"

namespace kv {

class HurriedWaitScope;

class OutputRelay {
  public:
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
    std::deque<std::string> queue;
    // Whether `queue` holds text: set with the queue's lock held, read by a lingering writer
    // without it.
    std::atomic<bool> textQueued{false};
    bool done = false;
    std::atomic<bool> stop{false};
    std::exception_ptr writerError;
    std::exception_ptr readerError;
    std::ostream* out;
};

}  // namespace kv
