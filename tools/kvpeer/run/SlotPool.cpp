/*
 * Finds the jobserver that make announces in its flags, either a fifo path or a pair of
 * descriptors. It goes through the words up to "--", and a later usable option replaces an earlier
 * one.
 */
#include "tools/kvpeer/run/SlotPool.h"

#include <cstdlib>

namespace kv::kvpeer {

std::optional<MakeJobserver> jobserverFromMakeflags(std::string_view makeflags) {
    std::optional<MakeJobserver> found;
    for (std::size_t at = 0; at < makeflags.size();) {
        // Without a further space the word runs to the end of the text. Doubled spaces give an
        // empty word, which matches no prefix.
        const std::size_t end = std::min(makeflags.find(' ', at), makeflags.size());
        const std::string_view word = makeflags.substr(at, end - at);
        at = end + 1;
        // Variable definitions follow "--"; none of them is make's own word.
        if (word == "--") break;
        std::string_view value;
        for (const std::string_view prefix : {"--jobserver-auth=", "--jobserver-fds="}) {
            if (word.substr(0, prefix.size()) == prefix) value = word.substr(prefix.size());
        }
        if (value.empty()) continue;
        MakeJobserver jobserver;
        if (value.substr(0, 5) == "fifo:") {
            jobserver.fifo = std::string(value.substr(5));
            if (jobserver.fifo.empty()) continue;
            found = jobserver;
            continue;
        }
        const std::size_t comma = value.find(',');
        const std::string_view read = value.substr(0, comma);
        const std::string_view write =
            comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto descriptor = [](std::string_view digits) {
            // At most 6 digits are taken, so atoi cannot overflow. "3,4" gives 3 and 4; without a
            // comma the write part is empty and becomes -1.
            if (digits.empty() || digits.size() > 6 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return -1;
            }
            return std::atoi(std::string(digits).c_str());
        };
        jobserver.readFd = descriptor(read);
        jobserver.writeFd = descriptor(write);
        // Other forms (Windows' semaphore name, negative descriptors for "none") are not ours.
        if (jobserver.readFd < 0 || jobserver.writeFd < 0) {
            // The later word counts here too: it also cancels a jobserver found earlier.
            found.reset();
            continue;
        }
        found = jobserver;
    }
    return found;
}

}  // namespace kv::kvpeer
