#pragma once
// The launcher's channel to KvPeer: what the runner's report cannot carry (a slot taken, each
// attempt's start and end, a time limit reached, the attempts made) as one text line per event,
// appended by every launcher of a run to one file in KvPeer's private folder. A line is written
// in one write of an O_APPEND descriptor, so lines of different launchers never mix:
//   POSITION PID EVENT ATTEMPT CODE MICROSECONDS
// MICROSECONDS is the system clock's time since the epoch, so that KvPeer can place the events
// in its own run; CODE is the exit status as the runner reports it (-N for signal N), and for
// "start" the tool's process id, which is also its process group's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::launch {

enum class ChannelEventKind {
    slot,     // the launcher holds a job slot (only with a jobserver)
    start,    // attempt ATTEMPT of the tool started, CODE its process id
    timeout,  // attempt ATTEMPT reached the task's time limit and is being stopped
    end,      // attempt ATTEMPT ended with CODE
    done,     // the launcher gave its slot back and ends with CODE after ATTEMPT attempts
};

struct ChannelEvent {
    std::size_t position = 0;  // the task's position in the whole profile, from 1
    std::int64_t pid = 0;      // the launcher's process id
    ChannelEventKind kind = ChannelEventKind::start;
    unsigned attempt = 0;
    std::int32_t code = 0;
    std::int64_t micros = 0;
};

// "slot", "start", "timeout", "end", "done".
const char* channelEventName(ChannelEventKind kind) noexcept;

// The line of `event`, ended by a newline.
std::string channelLine(const ChannelEvent& event);

// The event of one line (without its newline); nullopt for a line that is not one.
std::optional<ChannelEvent> parseChannelLine(std::string_view line);

// The system clock's microseconds since the epoch, as the events carry them.
std::int64_t channelNow() noexcept;

}  // namespace kv::launch
