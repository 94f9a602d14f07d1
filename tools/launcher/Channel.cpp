/*
 * Turns channel events into single text lines and back, each line holding six fields separated by
 * spaces: position, pid, kind, attempt, code and micros. Writer and parser both take the kind's
 * word from channelEventName, so the two directions cannot disagree on spelling.
 */
#include "tools/launcher/Channel.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace kv::launch {

namespace {

// The parser tries only these kinds: one missing here could be written but would be rejected when
// read.
constexpr ChannelEventKind kKinds[] = {ChannelEventKind::slot, ChannelEventKind::start,
                                       ChannelEventKind::timeout, ChannelEventKind::end,
                                       ChannelEventKind::done};

}  // namespace

const char* channelEventName(ChannelEventKind kind) noexcept {
    switch (kind) {
        case ChannelEventKind::slot:
            return "slot";
        case ChannelEventKind::start:
            return "start";
        case ChannelEventKind::timeout:
            return "timeout";
        case ChannelEventKind::end:
            return "end";
        case ChannelEventKind::done:
            return "done";
    }
    return "start";
}

std::string channelLine(const ChannelEvent& event) {
    return std::to_string(event.position) + ' ' + std::to_string(event.pid) + ' ' +
           channelEventName(event.kind) + ' ' + std::to_string(event.attempt) + ' ' +
           std::to_string(event.code) + ' ' + std::to_string(event.micros) + '\n';
}

std::optional<ChannelEvent> parseChannelLine(std::string_view line) {
    std::istringstream in{std::string(line)};
    ChannelEvent event;
    std::string kind;
    long long position = 0;
    long long attempt = 0;
    long long code = 0;
    std::string rest;
    // Reading a seventh word must fail, while trailing white space such as the newline is
    // accepted. The wide signed locals let ranges be checked before narrowing: code 4294967295 is
    // refused here, not turned into -1.
    if (!(in >> position >> event.pid >> kind >> attempt >> code >> event.micros) || (in >> rest) ||
        position <= 0 || attempt < 0 || code < INT32_MIN || code > INT32_MAX) {
        return std::nullopt;
    }
    for (const ChannelEventKind k : kKinds) {
        if (kind != channelEventName(k)) continue;
        event.kind = k;
        event.position = static_cast<std::size_t>(position);
        event.attempt = static_cast<unsigned>(attempt);
        event.code = static_cast<std::int32_t>(code);
        return event;
    }
    return std::nullopt;
}

// Wall-clock time, so it can step backwards when the system clock is set.
std::int64_t channelNow() noexcept {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kv::launch
