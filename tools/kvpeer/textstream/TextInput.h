#pragma once
// The input of --text: a file, or standard input for "-", read as its bytes come.
// posix/TextInput.cpp and windows/TextInput.cpp hold the two implementations.

#include <cstddef>
#include <string>

namespace kv::kvpeer {

class TextInput {
  public:
    // "-" is standard input, which is read but never closed. Throws std::runtime_error when the
    // file cannot be opened.
    explicit TextInput(const std::string& file);
    ~TextInput();
    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;

    // Up to `size` bytes: what is there, waiting only until there is something, so that text
    // piped in slowly is seen as it comes. 0 at the end. Throws std::system_error on a failed
    // read.
    std::size_t read(char* buffer, std::size_t size);

  private:
    int fd;
    bool owned;
};

}  // namespace kv::kvpeer
