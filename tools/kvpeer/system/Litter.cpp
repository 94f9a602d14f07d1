#include "tools/kvpeer/system/Litter.h"

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <exception>

#include "tools/kvpeer/format/TextFormat.h"
#include "tools/kvpeer/system/RunNames.h"

namespace kv::kvpeer {

namespace fs = boost::filesystem;

namespace {

bool leftByTheDead(const fs::path& path, const NameOwner& owner) {
    return owner != NameOwner::self() && !processRunning(owner.pid) && ownedByMe(path);
}

}  // namespace

std::optional<std::string> removeLitter(const std::vector<fs::path>& reportNames) {
    std::size_t segments = 0;
    std::size_t parts = 0;
    std::size_t folders = 0;
    try {
        for (const std::string& name : segmentNames()) {
            const auto owner = parseSegmentName(name);
            if (owner && leftByTheDead(segmentFile(name), *owner) &&
                boost::interprocess::shared_memory_object::remove(name.c_str())) {
                ++segments;
            }
        }
    } catch (const std::exception&) {
        // What cannot be looked at is left.
    }
    boost::system::error_code ec;
    for (const fs::path& report : reportNames) {
        const fs::path folder = report.has_parent_path() ? report.parent_path() : fs::path(".");
        const std::string reportName = report.filename().string();
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto owner = parseAsideName(it->path().filename().string(), reportName);
            if (owner && leftByTheDead(it->path(), *owner) && fs::remove(it->path(), ec)) ++parts;
        }
    }
    const fs::path temp = fs::temp_directory_path(ec);
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = parseRunFolderName(it->path().filename().string());
        boost::system::error_code removeError;
        if (owner && leftByTheDead(it->path(), *owner) &&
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
