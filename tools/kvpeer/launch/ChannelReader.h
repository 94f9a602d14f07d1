#pragma once
// KvPeer's side of the launchers' channel (tools/launcher/Channel.h).

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/launcher/Channel.h"

namespace kv::kvpeer {

// Reads a channel file as launchers append to it: each take() returns the events of the lines
// completed since the last one. A file that does not exist yet gives no events.
class ChannelReader {
  public:
    explicit ChannelReader(boost::filesystem::path path);
    // Throws std::runtime_error when the file exists but cannot be read.
    std::vector<launch::ChannelEvent> take();

  private:
    boost::filesystem::path file;
    std::uintmax_t offset = 0;
    std::string partial;  // a line not completed yet
};

}  // namespace kv::kvpeer
