#pragma once
// The text of --text: read by a thread of its own (standard input may block for as long as its
// writer likes) a little ahead of the main loop, which takes it piece by piece. Memory stays
// bounded by that read-ahead whatever the text's size: the reader waits while it is full.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kv::kvpeer {

class TextSource {
  public:
    // How far the reader reads ahead of what has been taken.
    static constexpr std::size_t kReadAhead = std::size_t{1} << 20;
    // The most one takeInto() takes.
    static constexpr std::size_t kPiece = kReadAhead / 4;

    // "-" is standard input. Throws std::runtime_error when the file cannot be opened.
    explicit TextSource(const std::string& file);
    // The reading thread is left to end on its own: a read of standard input cannot be
    // interrupted, and the thread shares nothing with KvPeer beyond its own state. It ends at
    // its next look once nobody takes its text any more.
    ~TextSource();
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;

    // Appends to `out` up to kPiece bytes of the text read so far, in whole lines, so that
    // KvPeer's own lines never land inside one: only a line longer than kPiece comes in pieces,
    // and the text's last line as it is. Returns how many; 0 when no whole line is there yet.
    std::size_t takeInto(std::string& out);
    // Whether takeInto() would take something now.
    bool hasText();
    // Waits up to `limit` until takeInto() would take something or the text has been read to its
    // end.
    void waitForText(std::chrono::milliseconds limit);
    // True once the whole text has been read and taken.
    bool atEnd();

    struct State;

  private:
    std::shared_ptr<State> state;
};

}  // namespace kv::kvpeer
