#include "tools/launcher/Channel.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace kv::launch {

namespace fs = boost::filesystem;

namespace {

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

std::int64_t channelNow() noexcept {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

ChannelReader::ChannelReader(fs::path path) : file(std::move(path)) {}

std::vector<ChannelEvent> ChannelReader::take() {
    std::vector<ChannelEvent> events;
    boost::system::error_code ec;
    if (!fs::exists(file, ec)) return events;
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
        if (auto event = parseChannelLine(std::string_view(partial).substr(begin, end - begin))) {
            events.push_back(*event);
        }
    }
    partial.erase(0, begin);
    return events;
}

}  // namespace kv::launch
