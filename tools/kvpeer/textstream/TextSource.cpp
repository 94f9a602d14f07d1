#include "tools/kvpeer/textstream/TextSource.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/kvpeer/textstream/TextInput.h"

namespace kv::kvpeer {

namespace {

// The size of one read.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

struct TextSource::State {
    explicit State(const std::string& file) : input(file) {}

    TextInput input;  // used by the reading thread alone
    std::mutex mutex;
    std::condition_variable roomFreed;    // the reader waits for it when it is ahead
    std::condition_variable textArrived;  // take's side waits for it
    std::string buffer;                   // what was read; taken up to `start`
    std::size_t start = 0;
    bool ended = false;      // read to its end
    bool abandoned = false;  // nobody takes any more

    std::size_t unread() const noexcept { return buffer.size() - start; }

    // How many bytes takeInto() takes now; with the lock held.
    std::size_t takeable() const noexcept {
        const std::size_t size = std::min(unread(), kPiece);
        if (size == 0) return 0;
        if (ended && size == unread()) return size;
        const std::size_t lineEnd = buffer.rfind('\n', start + size - 1);
        if (lineEnd != std::string::npos && lineEnd >= start) return lineEnd + 1 - start;
        // No line end within a piece: a line that long comes in pieces. A shorter one waits for
        // its end, which the reader can still fit in.
        return size < unread() ? size : 0;
    }

    void append(const char* data, std::size_t size) {
        // Taken bytes go once they are the larger part, so that each byte is moved about once.
        if (start == buffer.size()) {
            buffer.clear();
            start = 0;
        } else if (start >= buffer.size() / 2) {
            buffer.erase(0, start);
            start = 0;
        }
        buffer.append(data, size);
    }
};

namespace {

void readAll(const std::shared_ptr<TextSource::State>& state) {
    std::vector<char> chunk(kReadSize);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->roomFreed.wait(
                lock, [&] { return state->abandoned || state->unread() < TextSource::kReadAhead; });
            if (state->abandoned) return;
        }
        std::size_t got = 0;
        try {
            got = state->input.read(chunk.data(), chunk.size());
        } catch (const std::exception&) {
            // A text that cannot be read on ends where it stopped, as at its end.
        }
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (got == 0) {
            state->ended = true;
        } else {
            state->append(chunk.data(), got);
        }
        state->textArrived.notify_all();
        if (state->ended) return;
    }
}

}  // namespace

TextSource::TextSource(const std::string& file) : state(std::make_shared<State>(file)) {
    state->buffer.reserve(kReadAhead + kReadSize);
    std::thread(readAll, state).detach();
}

TextSource::~TextSource() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->abandoned = true;
    state->roomFreed.notify_all();
}

std::size_t TextSource::takeInto(std::string& out) {
    const std::lock_guard<std::mutex> lock(state->mutex);
    const std::size_t size = state->takeable();
    out.append(state->buffer, state->start, size);
    state->start += size;
    if (size != 0) state->roomFreed.notify_all();
    return size;
}

bool TextSource::hasText() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->takeable() != 0;
}

void TextSource::waitForText(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->textArrived.wait_for(lock, limit,
                                [&] { return state->ended || state->takeable() != 0; });
}

bool TextSource::atEnd() {
    const std::lock_guard<std::mutex> lock(state->mutex);
    return state->ended && state->unread() == 0;
}

}  // namespace kv::kvpeer
