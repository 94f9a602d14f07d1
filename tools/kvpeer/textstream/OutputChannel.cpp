#include "tools/kvpeer/textstream/OutputChannel.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "tools/kvpeer/textstream/TextSource.h"

namespace kv::kvpeer {

void OutputChannel::add(const std::string& text) {
    if (finishQueued || readerClosed || text.empty()) return;
    makeRoom();
    queued += text;
    atLineStart = text.back() == '\n';
}

void OutputChannel::makeRoom() {
    // Put bytes go once they are the larger part, so that each byte is moved about once.
    if (sent != 0 && sent >= queued.size() / 2) {
        queued.erase(0, sent);
        sent = 0;
    }
    if (statusWidth != 0) {
        queued += "\r" + std::string(statusWidth, ' ') + "\r";
        statusWidth = 0;
    }
}

void OutputChannel::addLine(const std::string& line) { add(atLineStart ? line : "\n" + line); }

void OutputChannel::finish(const std::string& line) {
    if (line.empty()) throw std::invalid_argument("the last text of a run must not be empty");
    addLine(line);
    finishQueued = true;
}

void OutputChannel::showStatus(const std::string& status) {
    if (finishQueued || readerClosed || !atLineStart || status.empty()) return;
    // Padded to the width of the status before, so that nothing of a longer one is left.
    queued += "\r" + status +
              std::string(statusWidth > status.size() ? statusWidth - status.size() : 0, ' ');
    statusWidth = std::max(statusWidth, status.size());
}

std::string OutputChannel::statusEraser() {
    if (statusWidth == 0) return "";
    const std::string eraser = "\r" + std::string(statusWidth, ' ') + "\r";
    statusWidth = 0;
    return eraser;
}

void OutputChannel::refill(TextSource& text) {
    if (finishQueued || readerClosed || queued.size() - sent >= kOutputBlockCapacity ||
        !text.hasText()) {
        return;
    }
    makeRoom();
    // Straight into the queue: the text's bytes are copied once on their way, and nothing is
    // allocated per piece.
    if (text.takeInto(queued) != 0) atLineStart = queued.back() == '\n';
}

void OutputChannel::pump(std::chrono::milliseconds limit, TextSource* text) {
    // One block per put, so that a put that timed out has put nothing and can simply be retried.
    constexpr auto kPutLimit = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!readerClosed) {
        if (text != nullptr) refill(*text);
        const std::size_t left = queued.size() - sent;
        if (left == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (text == nullptr || finishQueued || text->atEnd() || now >= deadline) return;
            text->waitForText(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1));
            continue;
        }
        const std::size_t size = std::min(left, kOutputBlockCapacity);
        const bool last = size == left;
        switch (segments.putText(std::string_view(queued).substr(sent, size), last && finishQueued,
                                 kPutLimit)) {
            case peer::PutResult::delivered:
                sent += size;
                if (sent == queued.size()) {
                    queued.clear();
                    sent = 0;
                }
                break;
            case peer::PutResult::readerClosed:
                readerClosed = true;
                queued.clear();
                sent = 0;
                return;
            case peer::PutResult::timedOut:
                break;
            case peer::PutResult::stopped:
                // The run is being stopped: the loop has to see it now.
                return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace kv::kvpeer
