/*
 * Implements the text input on plain POSIX descriptors and turns failed calls into exceptions.
 */
#include "tools/kvpeer/textstream/TextInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kv::kvpeer {

TextInput::TextInput(const std::string& file)
    : fd(file == "-" ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC)),
      owned(file != "-") {
    // A throw here skips the destructor, so no invalid descriptor reaches close().
    if (fd < 0) throw std::runtime_error("cannot read the text file: " + file);
}

TextInput::~TextInput() {
    if (owned) ::close(fd);
}

std::size_t TextInput::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal that interrupts the read before any byte came only repeats it.
        if (errno != EINTR) throw std::system_error(errno, std::system_category(), "read");
    }
}

}  // namespace kv::kvpeer
