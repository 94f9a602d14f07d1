#include "tools/kvpeer/textstream/TextInput.h"

#include <fcntl.h>
#include <io.h>

#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace kv::kvpeer {

// The file is read in binary mode, byte for byte; standard input keeps the mode the C runtime
// gave it.
TextInput::TextInput(const std::string& file)
    : fd(file == "-" ? 0 : ::_wopen(boost::filesystem::path(file).c_str(), _O_RDONLY | _O_BINARY)),
      owned(file != "-") {
    if (fd < 0) throw std::runtime_error("cannot read the text file: " + file);
}

TextInput::~TextInput() {
    if (owned) ::_close(fd);
}

std::size_t TextInput::read(char* buffer, std::size_t size) {
    const unsigned most = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int got = ::_read(fd, buffer, most);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
    return static_cast<std::size_t>(got);
}

}  // namespace kv::kvpeer
