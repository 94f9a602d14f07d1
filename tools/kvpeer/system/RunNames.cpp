/*
 * Builds and parses the names a run gives its files, folders and segments. The makers join a fixed
 * head or tail to the "PID-RANDOM" tag from ownerTag; the parsers strip those fixed parts and hand
 * the rest to parseOwnerTag, which checks it strictly and returns the PID. Segment and lock file
 * names wrap an instance name, so their parsers go through parseInstanceName. Maker and parser
 * share the head, tail and length constants, so a changed constant also makes names left by
 * earlier runs unrecognised.
 */
#include "tools/kvpeer/system/RunNames.h"

#include <boost/process/environment.hpp>
#include <climits>
#include <cstdio>
#include <random>

#include "segments/SegmentName.h"

namespace kv::kvpeer {

namespace {

constexpr std::string_view kInstanceHead = "KvPeer-";
constexpr std::string_view kRunFolderHead = "KvPeer-run-";
constexpr std::string_view kAsideTail = ".part";
constexpr std::string_view kLockTail = "-KvPeer.lock";
constexpr std::size_t kRunFolderRandom = 6;
constexpr std::size_t kAsideRandom = 8;
// The most digits a PID is written with (a 32-bit one).
constexpr std::size_t kPidDigits = 10;

constexpr std::string_view kHex = "0123456789abcdef";
// What mkdtemp and unique_path fill a run folder's placeholders with.
constexpr std::string_view kLettersAndDigits =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool startsWith(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

bool endsWith(std::string_view text, std::string_view tail) {
    // The size test comes first: for a text shorter than the tail the subtraction would wrap and
    // substr would throw.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "PID-RANDOM": the part of every name that says who made it.
std::string ownerTag(const NameOwner& owner, const std::string& random) {
    return std::to_string(owner.pid) + '-' + random;
}

// `value` in lower-case hex, padded with zeros to `width` digits.
std::string hex(unsigned value, int width) {
    // Room for the 8 hex digits of a 32-bit value, the widest padding asked for here, and the
    // closing zero.
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

unsigned randomWord() {
    std::random_device random;
    return static_cast<unsigned>(random());
}

// The owner of a whole "PID-RANDOM" `tag` whose RANDOM has `randomLength` characters of
// `digits` (0: any number, at least one).
std::optional<NameOwner> parseOwnerTag(std::string_view tag, std::size_t randomLength,
                                       std::string_view digits) {
    const std::size_t dash = tag.find('-');
    // The dash's index is also the number of characters before it, so this refuses an empty PID
    // and one of more than 10 digits.
    if (dash == 0 || dash == std::string_view::npos || dash > kPidDigits) return std::nullopt;
    const std::string_view pid = tag.substr(0, dash);
    const std::string_view random = tag.substr(dash + 1);
    if (pid.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (random.empty() || (randomLength != 0 && random.size() != randomLength) ||
        random.find_first_not_of(digits) != std::string_view::npos) {
        return std::nullopt;
    }
    NameOwner owner;
    for (const char digit : pid) {
        const auto value = static_cast<unsigned long>(digit - '0');
        // A PID that no process can have (where unsigned long is 32 bits) names no KvPeer.
        if (owner.pid > (ULONG_MAX - value) / 10) return std::nullopt;
        owner.pid = owner.pid * 10 + value;
    }
    return owner;
}

}  // namespace

NameOwner NameOwner::self() {
    return NameOwner{static_cast<unsigned long>(boost::this_process::get_id())};
}

std::string makeInstanceName(const NameOwner& owner) {
    // Width 1 means no padding, so the random part varies in length; parseInstanceName therefore
    // passes 0 as the length.
    return std::string(kInstanceHead) + ownerTag(owner, hex(randomWord(), 1));
}

std::optional<NameOwner> parseInstanceName(std::string_view name) {
    if (!startsWith(name, kInstanceHead)) return std::nullopt;
    // A run folder's name begins with this head too, but is refused here: "KvPeer-run-12-abc123"
    // leaves "run-12-abc123", whose part before the first dash is not a number.
    return parseOwnerTag(name.substr(kInstanceHead.size()), 0, kHex);
}

std::optional<NameOwner> parseSegmentName(std::string_view name) {
    for (const std::string_view suffix : {kControlSegmentSuffix, kOutputSegmentSuffix}) {
        if (endsWith(name, suffix)) {
            return parseInstanceName(name.substr(0, name.size() - suffix.size()));
        }
    }
    return std::nullopt;
}

std::string runFolderPattern(char placeholder, const NameOwner& owner) {
    return std::string(kRunFolderHead) +
           ownerTag(owner, std::string(kRunFolderRandom, placeholder));
}

std::optional<NameOwner> parseRunFolderName(std::string_view name) {
    if (!startsWith(name, kRunFolderHead)) return std::nullopt;
    return parseOwnerTag(name.substr(kRunFolderHead.size()), kRunFolderRandom, kLettersAndDigits);
}

std::string makeAsideName(std::string_view reportName, const NameOwner& owner) {
    // Padding to 8 digits keeps the length fixed, as parseAsideName demands; a small random value
    // would otherwise give a name that is not recognised later.
    return "." + std::string(reportName) + "." +
           ownerTag(owner, hex(randomWord(), static_cast<int>(kAsideRandom))) +
           std::string(kAsideTail);
}

std::string keptReportName(std::string_view reportName, unsigned number) {
    const std::size_t dot = reportName.rfind('.');
    // A leading dot does not start an extension. For number 2, "junit.xml" splits at 4 + 1 = 5
    // into "junit.kvpeer-2.xml", while ".xml" and "report" are all stem and become ".xml.kvpeer-2"
    // and "report.kvpeer-2".
    const std::size_t stemEnd = dot == std::string_view::npos || dot == 0 ? reportName.size() : dot;
    return std::string(reportName.substr(0, stemEnd)) + ".kvpeer" +
           (number > 1 ? "-" + std::to_string(number) : std::string()) +
           std::string(reportName.substr(stemEnd));
}

std::optional<NameOwner> parseAsideName(std::string_view name, std::string_view reportName) {
    const std::string head = "." + std::string(reportName) + ".";
    // Head and tail may share a dot: for the report "a", the name ".a.part" matches both ".a." and
    // ".part" but has 7 characters, fewer than 3 + 5, and the length taken below would wrap.
    if (!startsWith(name, head) || !endsWith(name, kAsideTail) ||
        name.size() < head.size() + kAsideTail.size()) {
        return std::nullopt;
    }
    return parseOwnerTag(name.substr(head.size(), name.size() - head.size() - kAsideTail.size()),
                         kAsideRandom, kHex);
}

std::string lockFileName(std::string_view instance) {
    return std::string(instance) + std::string(kLockTail);
}

std::optional<std::string> parseLockFileName(std::string_view name) {
    if (!endsWith(name, kLockTail)) return std::nullopt;
    const std::string_view instance = name.substr(0, name.size() - kLockTail.size());
    // A lock file of an instance with a name of another form is left out, even though its tail
    // matches.
    if (!parseInstanceName(instance)) return std::nullopt;
    return std::string(instance);
}

}  // namespace kv::kvpeer
