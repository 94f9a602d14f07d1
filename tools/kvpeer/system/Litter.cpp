#include "tools/kvpeer/system/Litter.h"

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/process/environment.hpp>
#include <cstdio>
#include <exception>
#include <random>

#include "tools/kvpeer/format/TextFormat.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

constexpr std::string_view kSegmentSuffixes[] = {"-KvTaskRunner", "-OutputSharedBuffer"};

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kLettersAndDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The PID of a "PID-RANDOM" tag followed by `rest`, which is all of `text`: what KvPeer itself
// names. RANDOM has `randomDigits` characters of `digits` (0: any number, at least one).
std::optional<unsigned long> taggedPid(std::string_view text, std::string_view rest,
                                       std::size_t randomDigits, std::string_view digits = kHex) {
    if (text.size() < rest.size() || text.substr(text.size() - rest.size()) != rest) {
        return std::nullopt;
    }
    text.remove_suffix(rest.size());
    const std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
    const std::string_view pid = text.substr(0, dash);
    const std::string_view random = text.substr(dash + 1);
    if (pid.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (random.empty() || (randomDigits != 0 && random.size() != randomDigits) ||
        random.find_first_not_of(digits) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoul(std::string(pid));
}

bool leftByTheDead(const fs::path& path, unsigned long pid) {
    return pid != static_cast<unsigned long>(boost::this_process::get_id()) &&
           !processRunning(pid) && ownedByMe(path);
}

}  // namespace

std::string ownTag() {
    std::random_device random;
    char tag[40];
    std::snprintf(tag, sizeof tag, "%lu-%08x",
                  static_cast<unsigned long>(boost::this_process::get_id()),
                  static_cast<unsigned>(random()));
    return tag;
}

std::optional<std::string> removeLitter(const std::vector<fs::path>& reportNames) {
    std::size_t segments = 0;
    std::size_t parts = 0;
    std::size_t folders = 0;
    try {
        for (const std::string& name : segmentNames()) {
            if (name.rfind("KvPeer-", 0) != 0) continue;
            for (const std::string_view suffix : kSegmentSuffixes) {
                // KvPeer's own names: KvPeer-PID-RANDOM, RANDOM in hex of any length.
                const auto pid = taggedPid(std::string_view(name).substr(7), suffix, 0);
                if (pid && leftByTheDead(segmentFile(name), *pid) &&
                    boost::interprocess::shared_memory_object::remove(name.c_str())) {
                    ++segments;
                }
            }
        }
    } catch (const std::exception&) {
        // What cannot be looked at is left.
    }
    boost::system::error_code ec;
    for (const fs::path& report : reportNames) {
        const fs::path folder = report.has_parent_path() ? report.parent_path() : fs::path(".");
        const std::string head = "." + report.filename().string() + ".";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(head, 0) != 0) continue;
            const auto pid = taggedPid(std::string_view(name).substr(head.size()), ".part", 8);
            if (pid && leftByTheDead(it->path(), *pid) && fs::remove(it->path(), ec)) ++parts;
        }
    }
    const fs::path temp = fs::temp_directory_path(ec);
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("KvPeer-run-", 0) != 0) continue;
        // mkdtemp's six letters and digits.
        const auto pid = taggedPid(std::string_view(name).substr(11), "", 6, kLettersAndDigits);
        boost::system::error_code removeError;
        if (pid && leftByTheDead(it->path(), *pid) &&
            fs::remove_all(it->path(), removeError) != 0 && !removeError) {
            ++folders;
        }
    }
    if (segments + parts + folders == 0) return std::nullopt;
    std::string line(kLitterRemoved);
    std::string sep = " ";
    if (segments != 0) line += sep + plural(segments, "segment"), sep = ", ";
    if (parts != 0) line += sep + plural(parts, "unfinished report file"), sep = ", ";
    if (folders != 0) line += sep + plural(folders, "run folder");
    return line;
}

}  // namespace kv::kvpeer
