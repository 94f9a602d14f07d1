#pragma once
// What the relay tests share: texts that hold every byte value, and a look at the output record
// from the peer's side.

#include <cstddef>
#include <cstdint>
#include <string>

#include "peer/Peer.h"

namespace kv::test {

// Every byte value, zero included, over `size` bytes; `seed` shifts the pattern.
std::string allBytes(std::size_t size, unsigned seed = 0);

// The output record's readerClosed byte, read under its mutex.
std::uint8_t readerClosedByte(peer::PeerSegments& peer);

}  // namespace kv::test
