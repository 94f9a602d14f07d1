#include "tools/kvpeer/launch/ChannelReader.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <stdexcept>

namespace kv::kvpeer {

namespace fs = boost::filesystem;

ChannelReader::ChannelReader(fs::path path) : file(std::move(path)) {}

std::vector<launch::ChannelEvent> ChannelReader::take() {
    std::vector<launch::ChannelEvent> events;
    boost::system::error_code ec;
    if (!fs::exists(file, ec)) return events;
    // Opened for each take: a file kept open would not show what others append on every system.
    fs::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the launchers' channel " + file.string());
    in.seekg(static_cast<std::streamoff>(offset));
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        offset += got;
        partial.append(buffer, got);
    }
    std::size_t begin = 0;
    for (std::size_t end; (end = partial.find('\n', begin)) != std::string::npos; begin = end + 1) {
        if (auto event =
                launch::parseChannelLine(std::string_view(partial).substr(begin, end - begin))) {
            events.push_back(*event);
        }
    }
    partial.erase(0, begin);
    return events;
}

}  // namespace kv::kvpeer
