#pragma once
// The text KvPeer has for the runner to print, and its way into the output segment: queued,
// then put block by block without ever holding up the main loop for long.

#include <chrono>
#include <string>

#include "peer/Peer.h"
#include "tools/kvpeer/format/Console.h"

namespace kv::kvpeer {

class TextSource;

class OutputChannel : public StatusLine {
  public:
    explicit OutputChannel(peer::PeerSegments& instance) : segments(instance) {}

    // Queues text; ignored once the stream is finished or the runner stopped reading.
    void add(const std::string& text);
    // Queues a line of KvPeer's own, on a line of its own even when relayed text before it
    // ended without a newline.
    void addLine(const std::string& line);
    // Queues the last line of the run (not empty); its last block carries `finished`.
    void finish(const std::string& line);

    // Draws `status` as a line that the next text overwrites: a carriage return and the status,
    // without a newline, erased again before any other text. Not drawn while relayed text has
    // left a line unfinished.
    void showStatus(const std::string& status);
    bool statusShown() const noexcept override { return statusWidth != 0; }
    // For text written past the channel once the runner stopped reading: what erases the status
    // line drawn last (empty when none is drawn). The status counts as erased from then on.
    std::string statusEraser() override;

    // Queues the next piece of `text` when less than a block is queued: only a little of the
    // text is ever held here, and blocks go full.
    void refill(TextSource& text);
    // Puts queued blocks for up to about `limit`. With `text`, refills from it as the queue runs
    // low and waits for more while it is empty.
    void pump(std::chrono::milliseconds limit, TextSource* text = nullptr);

    bool hasQueued() const noexcept { return sent < queued.size(); }
    // The runner has stopped reading: nothing more will be put.
    bool closed() const noexcept { return readerClosed; }

  private:
    // Drops what was put once it is most of the queue, and erases a status line drawn last.
    void makeRoom();

    peer::PeerSegments& segments;
    std::string queued;  // put up to `sent`
    std::size_t sent = 0;
    bool finishQueued = false;
    bool readerClosed = false;
    bool atLineStart = true;
    std::size_t statusWidth = 0;  // length of the status line drawn last; 0: none
};

}  // namespace kv::kvpeer
