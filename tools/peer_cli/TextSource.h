#pragma once
// The text of --text: read by a thread of its own (standard input may block for as long as its
// writer likes), handed over to the main loop piece by piece.

#include <memory>
#include <string>

namespace kv::peercli {

class TextSource {
  public:
    // "-" is standard input. Throws std::runtime_error when the file cannot be opened.
    explicit TextSource(const std::string& file);
    // The reading thread is left to end on its own: a read of standard input cannot be
    // interrupted, and the thread shares nothing with KvPeer beyond its own state.
    ~TextSource();
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;

    // The text read since the last call.
    std::string take();
    // True once the whole text has been read and taken.
    bool atEnd();

    struct State;

  private:
    std::shared_ptr<State> state;
};

}  // namespace kv::peercli
