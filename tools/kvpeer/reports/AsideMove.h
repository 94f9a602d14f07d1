#pragma once
// What both AsideFile implementations share: what a look at a report's name found, and the move
// of the aside file into place, which looks at the name again. posix/ and windows/AsideFile.cpp
// give the steps.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tools/kvpeer/reports/AsideFile.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

// What stands at the name, seen through one open that follows no link.
enum class Found { nothing, replaceable, direct, refused };

struct Seen {
    Found found = Found::nothing;
    std::string why;  // refused: what it is, to follow "the WHAT TARGET "
    // replaceable: the file that was looked at, by its volume and its number there
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
};

// What a report file is, whatever the platform: its name, what it is called in messages, the
// recogniser of its kind, and its aside name; and the failures said in those words.
struct AsideReport {
    boost::filesystem::path target;
    std::string what;
    ReportRecogniser isOwnKind = nullptr;
    boost::filesystem::path aside;  // empty when the target is written directly

    [[noreturn]] void cannotWrite() const {
        throw std::runtime_error("cannot write the " + what + ": " + target.string());
    }
    [[noreturn]] void refuse(const std::string& why) const {
        throw ReportRefused("the " + what + " " + target.string() + " " + why +
                            " and is not replaced");
    }
    [[noreturn]] void writeFailed() const {
        throw std::runtime_error("writing the " + what + " failed: " + target.string());
    }
};

// Moves the aside file over `target`, which is looked at again first: a file of another kind
// that a task (or anyone) put there during the run is kept, the report goes to a kept name beside
// it (RunNames.h), and std::runtime_error says where; `committed` is then set, so that the report
// is not removed. `steps` gives:
//   Seen see()                         what stands at the target now
//   bool stillThere(const Seen&)       the target still holds the very file seen
//   void replace()                     the aside file moved over the target (throws)
//   bool moveNoReplace(const path& to) the aside file moved to `to` unless something stands
//                                      there (false); throws std::system_error
template <class Steps>
void moveAsideIntoPlace(Steps& steps, const boost::filesystem::path& aside,
                        const boost::filesystem::path& target, const std::string& what,
                        bool& committed) {
    std::string why;  // what stands there and may not be replaced
    // A name that changes between the look and the move is looked at again.
    for (int attempt = 0; attempt < 8 && why.empty(); ++attempt) {
        const Seen seen = steps.see();
        if (seen.found == Found::nothing) {
            if (steps.moveNoReplace(target)) return;
        } else if (seen.found == Found::replaceable) {
            if (steps.stillThere(seen)) {
                steps.replace();
                return;
            }
        } else {
            why = seen.found == Found::direct ? "is no regular file" : seen.why;
        }
    }
    if (why.empty()) why = "kept changing while the report was moved into place,";
    boost::filesystem::path kept;
    for (unsigned number = 1; number <= 16 && kept.empty(); ++number) {
        const boost::filesystem::path name =
            target.parent_path() / keptReportName(target.filename().string(), number);
        try {
            if (steps.moveNoReplace(name)) kept = name;
        } catch (const std::exception&) {
            break;
        }
    }
    // Not removed: the report is all there is.
    committed = true;
    throw std::runtime_error(
        "the " + what + " " + target.string() + " changed during the run: it " + why +
        " and is not replaced; the report is at " + (kept.empty() ? aside : kept).string());
}

}  // namespace kv::kvpeer
