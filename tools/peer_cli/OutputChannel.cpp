/*
 * Queues the text of a run and sends it block by block through the shared-memory segments. Adding
 * text, finishing and showing a status only append to the queue; pump does the sending and is
 * called again while anything is left. A status line is drawn in place with carriage returns and
 * blanked out before ordinary text follows. After finish, or once the reader has closed, new text
 * is dropped.
 */
#include "tools/peer_cli/OutputChannel.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace kv::peercli {

void OutputChannel::add(const std::string& text) {
    if (finishQueued || readerClosed || text.empty()) return;
    if (statusWidth != 0) {
        queued += "\r" + std::string(statusWidth, ' ') + "\r";
        statusWidth = 0;
    }
    queued += text;
    atLineStart = text.back() == '\n';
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
    // Keeps the widest status drawn: after widths 10 and 6 it stays 10, since the padded line
    // still covers ten columns.
    statusWidth = std::max(statusWidth, status.size());
}

std::string OutputChannel::statusEraser() {
    if (statusWidth == 0) return "";
    const std::string eraser = "\r" + std::string(statusWidth, ' ') + "\r";
    statusWidth = 0;
    return eraser;
}

void OutputChannel::pump(std::chrono::milliseconds limit) {
    // One block per put, so that a put that timed out has put nothing and can simply be retried.
    constexpr auto kPutLimit = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!queued.empty() && !readerClosed) {
        const std::size_t size = std::min(queued.size(), kOutputBlockCapacity);
        // The end mark goes only with the block that empties the queue after finish.
        const bool last = size == queued.size();
        switch (segments.putText(std::string_view(queued).substr(0, size), last && finishQueued,
                                 kPutLimit)) {
            case peer::PutResult::delivered:
                queued.erase(0, size);
                break;
            case peer::PutResult::readerClosed:
                readerClosed = true;
                queued.clear();
                return;
            case peer::PutResult::timedOut:
                break;
        }
        // Tested after the put, so even a zero limit tries one block.
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace kv::peercli
