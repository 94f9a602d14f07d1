/*
 * Reads the last bytes of a regular file and answers nullopt when it cannot be opened or measured.
 */
#include "tools/peer_cli/FileTail.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

namespace kv::peercli {

namespace fs = boost::filesystem;

std::optional<FileTail> readTail(const fs::path& path, std::uintmax_t limit) {
    boost::system::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
    fs::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(end);
    FileTail tail;
    // A file of 10 bytes with a limit of 4 skips 6 and reads 4; one within the limit is read
    // whole.
    tail.skipped = size > limit ? size - limit : 0;
    in.seekg(static_cast<std::streamoff>(tail.skipped));
    tail.text.resize(static_cast<std::size_t>(size - tail.skipped));
    in.read(tail.text.data(), static_cast<std::streamsize>(tail.text.size()));
    // Keeps only the bytes that arrived, should the file have shrunk since it was measured.
    tail.text.resize(static_cast<std::size_t>(in.gcount()));
    return tail;
}

}  // namespace kv::peercli
