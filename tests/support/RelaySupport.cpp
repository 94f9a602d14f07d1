/*
 * Helpers for the relay tests: patterned test data and a locked read of a flag in shared memory.
 */
#include "support/RelaySupport.h"

#include "segments/SharedSync.h"

namespace kv::test {

std::string allBytes(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    // Since 7 is odd, any 256 consecutive positions hold each byte value once; with seed 0 they
    // start 0, 7, 14.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return text;
}

std::uint8_t readerClosedByte(peer::PeerSegments& peer) {
    SharedLock lock(peer.output().mutex);
    return peer.output().readerClosed;
}

}  // namespace kv::test
