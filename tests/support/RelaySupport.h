#pragma once
// What the relay tests share: texts that hold every byte value or their own offsets, a peer that
// puts until it is held back, and a look at the output record from the peer's side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peer/Peer.h"

namespace kv::test {

// Every byte value, zero included, over `size` bytes; `seed` shifts the pattern.
std::string allBytes(std::size_t size, unsigned seed = 0);

// `size` bytes of 16-byte lines, each its own offset in decimal: a piece lost, doubled or out of
// order shows wherever it lies.
std::string numberedText(std::size_t size);

// The first offset at which `got` differs from `expected` (their common length when one is the
// start of the other), for a message that does not print texts of megabytes.
std::size_t firstDifference(const std::string& got, const std::string& expected);

// Puts `text` in blocks, each waiting up to `putLimit` to be taken, until all are put or one is
// not taken in time; the bytes put.
std::size_t putUntilHeld(peer::PeerSegments& peer, std::string_view text,
                         std::chrono::milliseconds putLimit);

// The output record's readerClosed byte, read under its mutex.
std::uint8_t readerClosedByte(peer::PeerSegments& peer);

}  // namespace kv::test
