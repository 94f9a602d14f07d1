/*
 * Makes texts whose damage can be located by offset and drives the shared output record from the
 * peer's side. A test makes a text, puts it block by block until one is not delivered, and
 * compares what arrived with what was put.
 */
#include "support/RelaySupport.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "relay/OutputRecord.h"
#include "segments/SharedSync.h"

namespace kv::test {

std::string allBytes(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    // 7 is odd, so each run of 256 bytes holds every value once: with seed 0 it goes 0, 7, 14, and
    // i = 37 wraps to 3.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return text;
}

std::string numberedText(std::size_t size) {
    std::string text;
    // Whole lines overshoot `size` by up to 15 bytes before the cut: 20 takes two lines, then
    // keeps "0000" of the second.
    text.reserve(size + 16);
    char line[32];
    while (text.size() < size) {
        std::snprintf(line, sizeof line, "%015zu\n", text.size());
        text += line;
    }
    text.resize(size);
    return text;
}

std::size_t firstDifference(const std::string& got, const std::string& expected) {
    const std::size_t common = std::min(got.size(), expected.size());
    return static_cast<std::size_t>(std::mismatch(got.begin(),
                                                  got.begin() + static_cast<std::ptrdiff_t>(common),
                                                  expected.begin())
                                        .first -
                                    got.begin());
}

std::size_t putUntilHeld(peer::PeerSegments& peer, std::string_view text,
                         std::chrono::milliseconds putLimit) {
    std::size_t put = 0;
    while (put < text.size()) {
        const std::size_t size = std::min(text.size() - put, kOutputBlockCapacity);
        const std::string_view block = text.substr(put, size);
        // A refused block adds nothing to the count.
        if (peer.putText(block, false, putLimit) != peer::PutResult::delivered) break;
        put += size;
    }
    return put;
}

std::uint8_t readerClosedByte(peer::PeerSegments& peer) {
    SharedLock lock(peer.output().mutex);
    return peer.output().readerClosed;
}

}  // namespace kv::test
